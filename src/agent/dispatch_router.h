// Hands events from the wakeup listener to the agent session: as a
// stream-json user message on a named pipe the session reads, or, when no
// session reads it, by starting the operator's on-dispatch shell command for
// work requests (dispatches and chat messages).
//
// The listener calls route() from its HTTP handler threads and its Matrix
// thread; it must never be held up for long, so the pipe is opened without
// blocking and each write gets at most 500 ms. Only one on-dispatch command
// runs at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brask::agent {

// How long route() waits for a pipe write before treating the pipe as unread.
inline constexpr std::chrono::milliseconds kPipeWriteTimeout{500};

// Receives one complete message for standard error (trailing line feed
// included). May be called from any thread; the router never calls it from
// two threads at once.
using ErrSink = std::function<void(std::string_view)>;

// Writes each message to descriptor 2 with one write.
ErrSink stderrSink();

struct dispatchRouterOptions {
  std::string eventPipe;   // --event-pipe; empty: no pipe
  std::string onDispatch;  // --on-dispatch; empty: no command
  // Where the router's messages go; empty means stderrSink().
  ErrSink err;
  // Descriptor that receives the command's standard output and standard
  // error (the listener's standard error, never the WAKEUP log).
  int commandOutputFd = 2;
  // Environment the command inherits, as NAME=value entries; nullopt means
  // this process's environment at the time the command starts.
  std::optional<std::vector<std::string>> baseEnv;
  // Told how each routed event went: "pipe", "on-dispatch" (a command was
  // started) or "none".
  std::function<void(std::string_view via)> onRouted;
};

// Thread-safe. One per listener.
class dispatchRouter {
 public:
  explicit dispatchRouter(dispatchRouterOptions opts);
  // Does not wait for a running on-dispatch command nor for a stalled pipe
  // write: their threads own a share of the router's state and finish on
  // their own. The sink must therefore stay usable until running() is false
  // (in the listener it lives for the whole process).
  ~dispatchRouter();
  dispatchRouter(const dispatchRouter&) = delete;
  dispatchRouter& operator=(const dispatchRouter&) = delete;

  // Delivers one event that passed the listener's filters (`event` is its
  // "event" value, or "matrix_message" for the listener's own chat
  // messages; `raw` the body as received). Never fails and returns within
  // about 500 ms without waiting for a command:
  //  - with a pipe, the line is written there; a write that does not finish
  //    in 500 ms logs "event pipe write timed out — treating as no reader\n".
  //    At most one write is in flight per router: a write stalled by a reader
  //    that stopped reading keeps the pipe busy, and later events wait for it
  //    within their own 500 ms, so stalled writers never pile up;
  //  - a "dispatch" or "matrix_message" not delivered through the pipe starts
  //    the on-dispatch command on a thread of its own, unless one is running,
  //    in which case "<event> received but on-dispatch already running —
  //    skipping\n" is logged and the event is not kept for later.
  void route(std::string_view event, std::string_view raw);

  // True while an on-dispatch command started by this router has not ended.
  bool running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Opens `path` for writing without blocking and without creating it (a FIFO
// without a reader fails at once), then writes formatStreamJSONMessage(raw)
// in blocking mode with one write. True when the whole line was written;
// every failure (empty path, open, write, a reader that went away) is false.
// Safe from any thread: SIGPIPE cannot end the process here.
bool tryWriteEventPipe(const std::string& path, std::string_view raw);

// The stream-json user message for an event body, one line with its line
// feed: {"type":"user","message":{"role":"user","content":<text>}} where the
// text depends on the body's "event" ("dispatch", "action_run",
// "issue_comment", "matrix_message", "pull_request_closed", anything else).
std::string formatStreamJSONMessage(std::string_view raw);

// The DISPATCH_* entries for the on-dispatch command, in order:
// DISPATCH_INTENT ("intent", else "comment"), DISPATCH_SENDER ("user"),
// DISPATCH_REPO, DISPATCH_ISSUE (decimal, 0 when absent), DISPATCH_SLOT
// ("slot_name"), DISPATCH_MATRIX_ROOM_ID, DISPATCH_DISPATCHER_URL.
std::vector<std::string> dispatchEnvironment(std::string_view raw);

// Runs `/bin/sh -c command` to its end with `baseEnv` plus
// dispatchEnvironment(raw), `raw` on standard input and both output streams
// on `outputFd`. On failure to start or an unsuccessful end, sends
// "on-dispatch script failed: <error>\n" to `err` (e.g. "exit status 3").
void runOnDispatch(const std::string& command, std::string_view raw, const std::vector<std::string>& baseEnv,
                   int outputFd, const ErrSink& err);

}  // namespace brask::agent
