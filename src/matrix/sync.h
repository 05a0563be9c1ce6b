// The Matrix long-poll sync loop that the dispatcher and the wakeup listener
// embed: it learns its own user ID, skips the history present at start,
// accepts invitations, and hands each new plain-text message from another
// user to a callback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/http.h"

namespace brask::matrix {

// One timeline event as the loop reads it.
struct matrixRoomEvent {
  std::string type;
  std::string sender;
  nlohmann::json content;  // kept as sent; only message content is read from it
};

// The members of a /sync answer that the loop uses.
struct matrixSyncResponse {
  std::string nextBatch;
  // Joined rooms with their new timeline events, in list order.
  std::vector<std::pair<std::string, std::vector<matrixRoomEvent>>> join;
  std::vector<std::string> invite;  // room IDs with a pending invitation
  // Per invited room, who invited whom: the "state_key" (the invited user)
  // and "sender" of each m.room.member event with membership "invite" in
  // the room's "invite_state". Malformed entries are left out.
  std::map<std::string, std::map<std::string, std::string>> inviters;
};

// Parses a /sync answer body. Fails with "parsing sync response: <cause>".
Result<matrixSyncResponse> parseSyncResponse(std::string_view body);

// A minimal client-server API client: every request carries the access token
// as a bearer token. Requests are not tied to the loop's stop signal.
struct matrixSyncClient {
  std::string homeserver;  // base URL without a trailing slash
  std::string token;
  std::shared_ptr<http::Client> http;

  // GET /_matrix/client/v3/sync, long-polling 8 seconds on the server.
  // `since` empty: a first sync from nothing.
  Result<matrixSyncResponse> sync(const std::string& since) const;
  // POST /_matrix/client/v3/join/<room ID> with "{}".
  Result<void> joinRoom(const std::string& roomID) const;
  // GET /_matrix/client/v3/account/whoami: the token's user ID.
  Result<std::string> whoami() const;
};

// The HTTP time-out both services give the sync client; it bounds the 8-second
// long-poll too.
inline constexpr std::chrono::seconds kSyncClientTimeout{30};

// A client for `homeserver` (every trailing "/" removed) with its own HTTP
// client of kSyncClientTimeout.
matrixSyncClient newMatrixSyncClient(std::string homeserver, std::string token);

class matrixSyncer {
 public:
  using MessageFunc =
      std::function<void(const std::string& roomID, const std::string& sender, const std::string& body)>;
  // One log line, without a trailing newline.
  using LogFunc = std::function<void(std::string_view line)>;

  matrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll, MessageFunc onMessage);

  // Fields set by the owner before Run starts and only read afterwards.
  matrixSyncClient client;
  std::string mxid;  // own user ID; empty: asked of the server at start
  bool watchAll = false;
  MessageFunc onMessage;
  LogFunc logf;
  // Told of each sync request's outcome (not of one cut short by a stop).
  std::function<void(bool ok)> onSync;
  // Pause after a failed sync before the next try.
  std::chrono::milliseconds retryDelay{5000};
  // A position an earlier run saved: the loop goes on from there (its
  // messages since then are delivered) rather than from the first sync's.
  std::string resumeFrom;
  // One message as onBatch gets it.
  struct message {
    std::string roomID;
    std::string sender;
    std::string body;
  };
  // Told of each sync's messages with the position after them (the first
  // sync's with none), in place of onMessage one by one. False keeps the
  // loop at the old position, so that the same messages come again on the
  // next try.
  std::function<bool(const std::string& nextBatch, const std::vector<message>& msgs)> onBatch;

  // Only these senders may trigger onMessage; an empty list lets everyone.
  // Call before Run.
  void SetAllowedSenders(const std::vector<std::string>& senders);
  // With allowed senders set: invitations are joined only when an allowed
  // sender sent them, so that nobody else can pull the account into a room;
  // others are logged and left alone. Set before Run.
  bool joinOnlyAllowedInviters = false;

  // Starts processing messages of `roomID` (ignored when empty). Safe from any
  // thread while Run runs.
  void AddRoom(const std::string& roomID);

  // True when messages of `roomID` are delivered.
  bool shouldProcess(const std::string& roomID) const;

  // Runs the loop on the calling thread until `stop` is requested, calling
  // onMessage on this thread. Fails only when it cannot start: "whoami:
  // <cause>" or "initial sync: <cause>". A stop is noticed between syncs and
  // during the retry pause, so it may wait for a sync in flight (at most the
  // client's time-out).
  Result<void> Run(std::stop_token stop);

 private:
  void log(std::string line) const;
  void acceptInvites(const matrixSyncResponse& resp, std::string_view what);
  // The messages to deliver: onMessage is called for each, or they are
  // added to `batch` when it is given.
  void deliver(const matrixSyncResponse& resp, std::vector<message>* batch = nullptr);

  mutable std::shared_mutex mu_;  // guards rooms_
  std::set<std::string, std::less<>> rooms_;
  std::set<std::string, std::less<>> allowedSenders_;
};

// A syncer with no rooms, no sender restriction and a log function that
// discards everything.
std::unique_ptr<matrixSyncer> newMatrixSyncer(matrixSyncClient client, std::string mxid, bool watchAll,
                                              matrixSyncer::MessageFunc onMessage);

}  // namespace brask::matrix
