// The wakeup listener's pending queue: events kept for an agent session that
// was not watching when they arrived, handed out once through /pending.
//
// The queue stores events only while nobody reads it. A drain marks a reader
// as alive for the time-to-live; events offered during that time are dropped,
// because a live session already saw them as WAKEUP lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace brask::agent {

// The listener's time-to-live of a drain.
inline constexpr std::chrono::minutes kPendingTTL{10};

// What the queue holds at most between two drains. Events come from
// unauthenticated peers, so a flood must not exhaust memory; a real session
// sees a few events a minute and never comes near either bound.
inline constexpr std::size_t kPendingMaxEvents = 10000;
inline constexpr std::size_t kPendingMaxBytes = std::size_t{64} << 20;
// A drain of up to this many bytes is answered in one piece; a larger one is
// streamed in pieces of kPendingPiece.
inline constexpr std::size_t kPendingWrittenWhole = 256 * 1024;
inline constexpr std::size_t kPendingPiece = 64 * 1024;

// Thread-safe: Enqueue and Drain may be called from any thread at once.
class pendingQueue {
 public:
  // Receives one warning line, with its line feed.
  using LogFunc = std::function<void(std::string_view line)>;

  // `now` is the clock the queue reads on each call (the system clock in the
  // listener, a fake one in tests). `logf` gets the line written when the
  // queue is full; null: no line.
  pendingQueue(std::chrono::nanoseconds ttl, Clock now, LogFunc logf = nullptr);

  // Offers one raw event body (bytes as received, not validated). Before the
  // first drain it is always stored; afterwards only when strictly more than
  // the time-to-live has passed since the last drain (a clock that stepped
  // back behind the last drain counts as no time passed). Otherwise it is
  // dropped silently. A stored event that would take the queue past
  // kPendingMaxEvents or kPendingMaxBytes pushes the oldest events out (an
  // event larger than kPendingMaxBytes alone is not kept); the first time
  // that happens between two drains, one warning line is written.
  void Enqueue(std::string raw);

  // Takes every stored body, in arrival order (an empty list when none), and
  // starts a new time-to-live from now.
  std::vector<std::string> Drain();

  // How many events are stored now, waiting for a drain.
  std::size_t Len();

  struct Stats {
    std::size_t events = 0;       // stored now
    std::size_t bytes = 0;        // their sizes added up
    std::uint64_t pushedOut = 0;  // dropped for room, ever
    std::uint64_t skipped = 0;    // not stored while a reader was live, ever
  };
  Stats stats();

 private:
  std::mutex mu_;
  std::deque<std::string> events_;
  std::size_t bytes_ = 0;                              // the sizes of events_ added up
  bool overflowed_ = false;                            // events were dropped for room since the last drain
  std::uint64_t pushedOut_ = 0;                        // events dropped for room, ever
  std::uint64_t skipped_ = 0;                          // events not stored while a reader was live, ever
  std::chrono::system_clock::time_point lastDrain_{};  // epoch: never drained
  bool drained_ = false;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  LogFunc logf_;
};

// The body of a GET /pending answer for `events` (what Drain returned): a
// JSON array of the bodies followed by a line feed, "[]\n" when empty. Each
// body that is valid JSON is written compact: white space between tokens
// removed, strings kept byte for byte except that <, > and & become \u003c,
// \u003e, \u0026 (U+2028, U+2029 and invalid UTF-8 escaped as the system's
// JSON writer does). A body that is not valid JSON is written as a JSON
// string holding its text, so the answer stays a valid array and no other
// event is lost.
std::string renderPendingAnswer(const std::vector<std::string>& events);

// The same answer handed to `write` in pieces of about `piece` bytes, each
// event let go of once written: a full queue of control bytes (each written
// as six) is never held twice over. Stops when `write` returns false (the
// reader has gone).
void writePendingAnswer(std::vector<std::string> events, std::size_t piece,
                        const std::function<bool(std::string_view)>& write);

}  // namespace brask::agent
