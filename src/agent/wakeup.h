// `agent wakeup`: the inbox of one agent slot. An HTTP listener on the slot's
// port that takes forge events from the relay and dispatches from the
// dispatcher, writes one WAKEUP line per event for the session's monitor,
// keeps events for a later session (/pending), hands them to a running session
// or starts one (the dispatch router), answers the dispatcher's identity check
// (/healthz) and streams the session's thought log (/thoughts). It registers
// with the relay at start, refreshes that every 12 hours and withdraws it at a
// clean exit.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dispatch_router.h"
#include "agent/pending.h"
#include "agent/relay_cmd.h"
#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/metrics.h"
#include "identity/api_token.h"
#include "message/messages.h"

namespace brask::agent {

struct WakeupOptions {
  RelayOptions relay;  // --relay, --repo, --issue, --branch, --all, --url
  int port = 19999;
  std::string slot;
  std::string logFile;
  std::string dispatcherURL = "http://127.0.0.1:18081";  // accepted, unused
  std::string events;
  std::string workflows;
  std::vector<std::string> allowSenders;
  std::string onDispatch;
  std::string eventPipe;
  std::string apiTokenFile;  // "": the token found as resolveAPIToken says
  // Whether the flag was present on the command line (even with its
  // default): a given --slot or --port is never replaced by detection, and a
  // given --log-file (even empty) is never replaced by the default path.
  bool slotGiven = false;
  bool portGiven = false;
  bool logFileGiven = false;
};

// Where a listener runs: its slot name (may be empty), port and WAKEUP log
// path (empty: standard output).
struct wakeupTarget {
  std::string slot;
  int port = 0;
  std::string logFile;
};

// Applies slot detection (currentSlotInfo) to the flags: unless both --slot
// and --port were given, a detected slot fills whichever was not given; a
// failed detection keeps the flags. The log file defaults to
// /tmp/wakeup-<slot>.log when --log-file was not given and the slot is known.
wakeupTarget resolveWakeupTarget(const Context& ctx, const WakeupOptions& opts);

// A comma-separated list as a set: names trimmed of white space, empty names
// dropped.
std::set<std::string> parseNameList(std::string_view list);

// The names joined by commas, in ascending order.
std::string joinNames(const std::set<std::string>& names);

// What the listener counts. Label values come from fixed sets: an event type
// the listener knows (else "other"), an outcome or a way it names.
struct listenerMetrics {
  listenerMetrics();
  metrics::Registry registry;
  metrics::Family<metrics::Counter>& events;       // {event}
  metrics::Family<metrics::Counter>& wakeupLines;  // {outcome}: written, failed
  metrics::Family<metrics::Counter>& dispatches;   // {route}: pipe, on-dispatch, none
  metrics::Family<metrics::Gauge>& thoughtObservers;
  metrics::Family<metrics::Counter>& relayCalls;  // {call, outcome}: register or deregister; ok or failed
};

// The event label for an event type: the known types as they are, anything
// else "other".
std::string_view listenerEventLabel(std::string_view event);

// The listener's request handling, without sockets or threads of its own.
// Handlers may run on any number of threads at once.
class wakeupListener {
 public:
  // Receives one whole WAKEUP line ("WAKEUP <body>\n"); the command writes it
  // with one write(2).
  using LineSink = std::function<void(std::string_view line)>;
  // The dispatch router's route(event, raw).
  using RouteFunc = std::function<void(std::string_view event, std::string_view raw)>;
  // Adds a room to the Matrix loop's watched rooms.
  using RoomFunc = std::function<void(const std::string& roomID)>;

  struct Config {
    std::string slot;                      // "" when not detected
    std::set<std::string> eventFilter;     // empty: every event
    std::set<std::string> workflowFilter;  // empty: every workflow
  };

  // `counters` null: a registry of the listener's own.
  wakeupListener(Config cfg, std::shared_ptr<pendingQueue> pending, LineSink wakeupOut, RouteFunc route,
                 std::shared_ptr<listenerMetrics> counters = nullptr);

  // Set once, before the listener serves, when the slot has a Matrix loop.
  void watchRooms(RoomFunc addRoom) { addRoom_ = std::move(addRoom); }

  // POST: queue, filter, WAKEUP line, route, watch the named room; 200 empty.
  // Other methods: 405 "method not allowed".
  http::ServerResponse HandleWakeup(const http::ServerRequest& req);
  // GET: the drained queue as a JSON array; other methods 405.
  http::ServerResponse HandlePending(const http::ServerRequest& req);
  // Any method: {"slot":…,"status":"ok"}, or an empty 200 with no slot.
  http::ServerResponse HandleHealthz(const http::ServerRequest& req);
  // Any method: the thought stream of /tmp/claude-<slot>.log.
  http::ServerResponse HandleThoughts(const http::ServerRequest& req);
  // GET: the listener's metrics in the Prometheus text format.
  http::ServerResponse HandleMetrics(const http::ServerRequest& req);
  listenerMetrics& counters() { return *metrics_; }

  // The Matrix loop's callback: every chat message is queued, written and
  // routed as "matrix_message"; the event filters do not apply.
  void OnMatrixMessage(const std::string& roomID, const std::string& sender, const std::string& body);

  const Config& config() const { return cfg_; }

 private:
  // The event and workflow filters; the listener reads "event", "workflow"
  // and "matrix_room_id" of each body.
  bool passes(const message::EventView& m) const;
  void emit(std::string_view raw);

  Config cfg_;
  std::string healthBody_;  // what /healthz answers, written once
  std::shared_ptr<pendingQueue> pending_;
  LineSink wakeupOut_;
  RouteFunc route_;
  RoomFunc addRoom_;
  std::shared_ptr<listenerMetrics> metrics_;
};

// Writes WAKEUP lines to `fd` (the file `name`), each with one write(2) (the rest of a short
// write retried), so lines from concurrent threads never mix. A write that
// fails (a full disk) is reported on `say` once, with the error, and not
// again until a write has succeeded, which is reported too with the number
// of lines lost meanwhile; the service goes on, and the events stay in the
// pending queue. A line cut short by a failure is ended with a line feed
// before the next one, so that the monitor never sees two events on a line.
// `onLine`, when set, is told of each line whether it was written whole.
wakeupListener::LineSink wakeupLogSink(int fd, std::string name, ErrSink say,
                                       std::function<void(bool written)> onLine = {});

// Installs the four routes, each behind the service token's rule for it:
// /healthz open; /wakeup the bearer, or for a POST the relay key; /pending
// and /thoughts a local client or the bearer (without a token, /pending
// answers local clients alone and /thoughts anyone). The handlers keep
// `listener` alive for as long as the server may still call them.
void registerWakeupRoutes(http::Server& server, std::shared_ptr<wakeupListener> listener,
                          const identity::serviceAuth& auth = {});

// Refuses a slot name that cannot be part of a file name (the WAKEUP log's
// and the thought log's): one holding "/" or a control character.
Result<void> checkSlotPathName(std::string_view slot);

// Opens (creating it 0600) the WAKEUP log for appending. A symbolic link
// there is refused, and so is a file that is not a regular file of this
// user's or that anyone else may write; a FIFO never blocks the open.
// Errors: "opening log file PATH: <why>".
Result<int> openWakeupLog(const std::string& path);

// Runs the listener until SIGINT or SIGTERM. Ends successfully, having done
// nothing, when a listener already answers /healthz on the port. Start-up
// failures are returned; after a clean stop the relay registration is
// withdrawn. A signal at any moment of the start-up ends it as a clean stop.
// The port serves while the registration runs, GET /readyz answering 503
// until it is done and again from the shutdown on.
Result<void> runWakeup(Context& ctx, const WakeupOptions& opts);

inline constexpr cli::CommandSummary kWakeupSummary{
    "wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit"};
std::unique_ptr<cli::Command> makeWakeupCommand();

}  // namespace brask::agent
