// The shared record of several dispatchers: slots, queue, received events,
// pending acknowledgement comments, the Matrix sync position and the leader
// lease, kept in PostgreSQL so that any replica can take events and any can
// lead after another's host is lost.
//
// One replica leads at a time, by a lease row with an epoch that grows with
// each new holder. Only the leader changes slots and the queue, and every
// change it makes is fenced by its epoch: a leader that was paused past its
// lease and wakes changes nothing. No transaction stays open across a call
// to a slot or to Forgejo: a slot is reserved in one short transaction and
// the outcome recorded in another.
//
// Every operation is one short transaction on a connection of the store's
// own; a database that cannot be reached fails the operation with an error
// (ErrorKind::unavailable) and never blocks longer than the store's time-out.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

namespace brask::dispatcher {

struct dispatcherState;

// One stored event, as received: the relay's body (or a chat message or a
// slot-control request turned into the same JSON form), in arrival order.
struct storedEvent {
  std::int64_t ID = 0;
  std::string Kind;  // "wakeup", "chat", "slot_free", "slot_opened_pr"
  std::string Body;  // JSON
};

// An acknowledgement comment the leader owes: recorded with the outcome it
// acknowledges, deleted once posted, posted by the next leader if this one
// dies between.
struct pendingAck {
  std::int64_t ID = 0;
  std::string Slot;  // whose token posts it; "" for the dispatcher's own
  std::string Repo;
  std::int64_t Issue = 0;
  std::string Text;
};

class Store {
 public:
  virtual ~Store() = default;

  // --- schema ---
  // Creates or migrates the tables (versioned, in one transaction, safe when
  // replicas start together) and adds the configured slots that are missing.
  virtual Result<void> migrate(const std::vector<std::string>& slotNames) = 0;
  // Seeds an empty database (no slot assigned, empty queue, no event ever
  // stored) from a state file's content, once; false when it was not empty.
  virtual Result<bool> seed(const dispatcherState& st) = 0;

  // --- any replica ---
  // Stores an event and commits; the leader is woken by a notification.
  virtual Result<std::int64_t> addEvent(const std::string& kind, const std::string& body) = 0;
  // The slots and the queue as last committed.
  virtual Result<dispatcherState> snapshot() = 0;

  // --- lease ---
  // Takes the lease when it is free or expired: the new epoch, or nullopt
  // when another holds it.
  virtual Result<std::optional<std::int64_t>> acquire(const std::string& holder, std::chrono::milliseconds ttl) = 0;
  // Extends the lease this holder has under `epoch`; false when it is lost.
  virtual Result<bool> renew(const std::string& holder, std::int64_t epoch, std::chrono::milliseconds ttl) = 0;
  // Gives the lease up at once and wakes the others.
  virtual Result<void> release(const std::string& holder, std::int64_t epoch) = 0;
  // Waits up to `timeout` for a notification on the lease or the events
  // (or returns at once when one came since the last call).
  virtual Result<void> waitNotice(std::chrono::milliseconds timeout) = 0;

  // --- the leader, every change fenced by its epoch (an epoch that is no
  // longer the lease's fails with ErrorKind::conflict and changes nothing) ---
  // Events not yet handled, oldest first, at most `limit`.
  virtual Result<std::vector<storedEvent>> pendingEvents(std::int64_t epoch, std::size_t limit) = 0;
  virtual Result<void> markHandled(std::int64_t epoch, std::int64_t eventID) = 0;
  // Reserves a slot for a call (FOR UPDATE SKIP LOCKED): false when another
  // holds an unexpired reservation on it.
  virtual Result<bool> reserve(std::int64_t epoch, const std::string& slot, std::chrono::milliseconds deadline) = 0;
  virtual Result<void> unreserve(std::int64_t epoch, const std::string& slot) = 0;
  // Writes the slots and queue as the leader now holds them, with acks to
  // post, in one transaction; reservations of this epoch end.
  virtual Result<std::vector<pendingAck>> commit(std::int64_t epoch, const dispatcherState& st,
                                                 const std::vector<pendingAck>& acks) = 0;
  virtual Result<std::vector<pendingAck>> pendingAcks(std::int64_t epoch) = 0;
  virtual Result<void> ackPosted(std::int64_t epoch, std::int64_t ackID) = 0;
  // The Matrix sync position; "" when none is saved.
  virtual Result<std::string> syncPosition() = 0;
  // Saves the sync position with the events that sync produced.
  virtual Result<void> addSyncEvents(std::int64_t epoch, const std::string& nextBatch,
                                     const std::vector<std::string>& chatBodies) = 0;
};

// Opens the store at `url` (libpq's connection string or URL), loading
// libpq on first use. Fails when libpq cannot be loaded or the server cannot
// be reached.
Result<std::unique_ptr<Store>> openStore(const std::string& url);

}  // namespace brask::dispatcher
