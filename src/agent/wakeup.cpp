#include "agent/wakeup.h"

#include <brask/site_defaults.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <thread>

#include "agent/dispatch_router.h"
#include "agent/thoughts.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/periodic.h"
#include "core/service.h"
#include "core/signals.h"
#include "core/text.h"
#include "identity/api_token.h"
#include "identity/credentials.h"
#include "identity/slot.h"
#include "matrix/sync.h"
#include "message/relay.h"
#include "ui/listener_page.h"

namespace brask::agent {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr auto kShutdownGrace = std::chrono::seconds(5);

constexpr const char* kWakeupLong =
    "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "\n"
    "From inside a brask-slot-N worktree, --slot, --port and --log-file are all\n"
    "auto-detected, so the canonical one-liner needs no shell substitution:\n"
    "\n"
    "  brask agent wakeup --all\n"
    "\n"
    "WAKEUP lines are written to /tmp/wakeup-<slot>.log by default. Point the\n"
    "Monitor tool of the agent session at that file:\n"
    "\n"
    "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "--events restricts which event types produce WAKEUP output; --workflows further\n"
    "restricts action_run events to the given workflow file names. All events are\n"
    "still queued in /pending regardless of the filter, so session recovery is\n"
    "unaffected.\n"
    "\n"
    "Examples:\n"
    "  brask agent wakeup --all\n"
    "  brask agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  brask agent wakeup --issue 144\n"
    "  brask agent wakeup --branch feat/my-feature\n"
    "  brask agent wakeup --all --events dispatch,action_run\n"
    "  brask agent wakeup --all --workflows ci.yml\n";

http::ServerResponse errorAnswer(int status, std::string_view msg) {
  http::ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(msg) + "\n";
  return r;
}

// A descriptor closed when the last holder lets go: the WAKEUP sink may
// still be held by a request thread that outlives the command's own frame.
std::shared_ptr<int> shareFd(int fd) {
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

}  // namespace

wakeupTarget resolveWakeupTarget(const Context& ctx, const WakeupOptions& opts) {
  wakeupTarget t{opts.slot, opts.port, opts.logFile};
  if (!(opts.slotGiven && opts.portGiven)) {
    if (auto info = identity::currentSlotInfo(ctx)) {
      if (!opts.slotGiven) t.slot = info->name;
      if (!opts.portGiven) t.port = info->port;
    }
  }
  if (!opts.logFileGiven && !t.slot.empty()) t.logFile = fmt::format("/tmp/wakeup-{}.log", t.slot);
  return t;
}

std::set<std::string> parseNameList(std::string_view list) {
  std::set<std::string> names;
  for (const auto& part : text::split(list, ",")) {
    std::string name = text::trimSpace(part);
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

std::string joinNames(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

listenerMetrics::listenerMetrics()
    : events(registry.counter("brask_listener_events_received_total",
                              "Events received (/wakeup and the slot's own chat messages), by event type.", {"event"})),
      wakeupLines(registry.counter("brask_listener_wakeup_lines_total", "WAKEUP lines, by whether they were written.",
                                   {"outcome"})),
      dispatches(registry.counter("brask_listener_dispatches_total",
                                  "Events handed to the session, by the way they went: the event pipe, a new "
                                  "on-dispatch command, or none.",
                                  {"route"})),
      thoughtObservers(registry.gauge("brask_listener_thought_observers", "Open /thoughts streams.", {})),
      relayCalls(registry.counter("brask_listener_relay_calls_total",
                                  "Calls to the webhook relay (register includes refreshes), by outcome.",
                                  {"call", "outcome"})) {
  thoughtObservers.with({});
}

std::string_view listenerEventLabel(std::string_view event) {
  for (std::string_view known :
       {"dispatch", "stop", "broadcast", "issue_comment", "pull_request_closed", "action_run", "matrix_message"})
    if (event == known) return known;
  return "other";
}

wakeupListener::wakeupListener(Config cfg, std::shared_ptr<pendingQueue> pending, LineSink wakeupOut, RouteFunc route,
                               std::shared_ptr<listenerMetrics> counters)
    : cfg_(std::move(cfg)),
      pending_(std::move(pending)),
      wakeupOut_(std::move(wakeupOut)),
      route_(std::move(route)),
      metrics_(counters ? std::move(counters) : std::make_shared<listenerMetrics>()) {
  // Read at each scrape; the registry holds the queue as long as it lives.
  metrics::Registry& r = metrics_->registry;
  r.gaugeFunc("brask_listener_pending_events", "Events kept for a later session.", {}, [q = pending_] {
    return std::vector<metrics::Sample>{{{}, static_cast<double>(q->stats().events)}};
  });
  r.gaugeFunc("brask_listener_pending_bytes", "Bytes of the events kept for a later session.", {}, [q = pending_] {
    return std::vector<metrics::Sample>{{{}, static_cast<double>(q->stats().bytes)}};
  });
  r.counterFunc("brask_listener_pending_dropped_total",
                "Events not kept: pushed out for room (overflow), or offered while a session reads the queue "
                "(reader_live).",
                {"reason"}, [q = pending_] {
                  auto st = q->stats();
                  return std::vector<metrics::Sample>{{{"overflow"}, static_cast<double>(st.pushedOut)},
                                                      {{"reader_live"}, static_cast<double>(st.skipped)}};
                });
  metrics::addProcessMetrics(r);
  if (!cfg_.slot.empty()) {
    json::Value v = json::Value::object();
    v["slot"] = cfg_.slot;
    v["status"] = "ok";
    healthBody_ = json::write(v) + "\n";
  }
}

bool wakeupListener::passes(const message::EventView& m) const {
  bool eventOK = cfg_.eventFilter.empty() || cfg_.eventFilter.contains(m.event);
  // Only events that name a workflow (action_run, in practice) are subject
  // to the workflow filter.
  bool workflowOK = cfg_.workflowFilter.empty() || m.workflow.empty() || cfg_.workflowFilter.contains(m.workflow);
  return eventOK && workflowOK;
}

void wakeupListener::emit(std::string_view raw) {
  std::string line;
  line.reserve(raw.size() + 8);
  line.append("WAKEUP ").append(raw).push_back('\n');
  wakeupOut_(line);
}

http::ServerResponse wakeupListener::HandleWakeup(const http::ServerRequest& req) {
  if (req.method != "POST") return errorAnswer(405, "method not allowed");
  const std::string& raw = req.body;
  // Every event is kept for a later session, filtered or not.
  pending_->Enqueue(raw);
  const message::EventView m = message::readEventView(raw);
  metrics_->events.with({listenerEventLabel(m.event)}).inc();
  if (passes(m)) {
    emit(raw);
    if (route_) route_(m.event, raw);
  }
  // A dispatch that names a chat room makes this slot listen there, even
  // when the filters keep the dispatch itself quiet.
  if (addRoom_ && !m.matrixRoomID.empty()) addRoom_(m.matrixRoomID);
  return http::ServerResponse{};
}

http::ServerResponse wakeupListener::HandlePending(const http::ServerRequest& req) {
  if (req.method != "GET") return errorAnswer(405, "method not allowed");
  std::vector<std::string> events = pending_->Drain();
  std::size_t size = 0;
  for (const auto& e : events) size += e.size();
  if (size <= kPendingWrittenWhole) return http::ServerResponse::json(200, renderPendingAnswer(events));
  // A large drain is written as it is encoded: re-quoted, each event may
  // take six times its size, and a second copy of the queue would not fit
  // the listener's memory.
  http::ServerResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.stream = [held = std::make_shared<std::vector<std::string>>(std::move(events))](http::StreamWriter& w) {
    writePendingAnswer(std::move(*held), kPendingPiece, [&w](std::string_view piece) { return w.write(piece); });
  };
  return r;
}

http::ServerResponse wakeupListener::HandleHealthz(const http::ServerRequest&) {
  if (healthBody_.empty()) return http::ServerResponse{};
  return http::ServerResponse::json(200, healthBody_);
}

http::ServerResponse wakeupListener::HandleThoughts(const http::ServerRequest& req) {
  http::ServerResponse r = serveThoughts(req, thoughtLogPath(cfg_.slot));
  if (r.stream) {
    r.stream = [m = metrics_, inner = std::move(r.stream)](http::StreamWriter& w) {
      struct Watching {
        metrics::Gauge& g;
        explicit Watching(metrics::Gauge& gauge) : g(gauge) { g.add(1); }
        ~Watching() { g.add(-1); }
      } watching(m->thoughtObservers.with({}));
      inner(w);
    };
  }
  return r;
}

http::ServerResponse wakeupListener::HandleMetrics(const http::ServerRequest& req) {
  return metrics::answer(metrics_->registry, req);
}

void wakeupListener::OnMatrixMessage(const std::string& roomID, const std::string& sender, const std::string& body) {
  const std::string ev = message::encodeChatEvent({.comment = body, .matrixRoomID = roomID, .user = sender});
  metrics_->events.with({"matrix_message"}).inc();
  pending_->Enqueue(ev);
  emit(ev);
  if (route_) route_("matrix_message", ev);
}

wakeupListener::LineSink wakeupLogSink(int fd, std::string name, ErrSink say, std::function<void(bool)> onLine) {
  struct State {
    std::mutex mu;
    bool failing = false;  // the last write failed
    bool torn = false;     // the log ends inside a line
    std::size_t lost = 0;  // lines not written since the first failure
  };
  auto st = std::make_shared<State>();
  return [fd, name = std::move(name), say = std::move(say), onLine = std::move(onLine), st](std::string_view line) {
    std::lock_guard lock(st->mu);
    std::string buf;
    if (st->torn) {
      buf.reserve(line.size() + 1);
      buf.push_back('\n');
      buf.append(line);
      line = buf;
    }
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      const int err = errno;
      // What went out stays; the next line then starts on a line of its own.
      const std::size_t prefix = buf.empty() ? 0 : 1;
      if (done > prefix)
        st->torn = true;
      else if (done == prefix && prefix == 1)
        st->torn = false;
      st->lost++;
      if (!st->failing && say)
        say(
            fmt::format("warning: writing WAKEUP log failed: {} (the events stay in /pending; not reported again "
                        "until a write succeeds)\n",
                        Error::fromErrno("write", name, err).message()));
      st->failing = true;
      if (onLine) onLine(false);
      return;
    }
    if (onLine) onLine(true);
    st->torn = false;
    if (st->failing && say) say(fmt::format("WAKEUP log writable again; {} line(s) not written\n", st->lost));
    st->failing = false;
    st->lost = 0;
  };
}

void registerWakeupRoutes(http::Server& server, std::shared_ptr<wakeupListener> listener,
                          const identity::serviceAuth& auth) {
  using identity::RouteAccess;
  // An event may be as large as any body the server reads; the others take
  // none, and /thoughts runs as long as its reader stays.
  auto route = [&](std::string path, RouteAccess rule,
                   http::ServerResponse (wakeupListener::*fn)(const http::ServerRequest&),
                   http::RouteOptions opts = {.maxBodyBytes = http::kSmallBodyBytes}) {
    server.handle(
        std::move(path),
        identity::guardRoute(auth, rule, [listener, fn](const http::ServerRequest& r) { return ((*listener).*fn)(r); }),
        opts);
  };
  route("/wakeup", RouteAccess::events, &wakeupListener::HandleWakeup, {.maxBodyBytes = http::kMaxBodyBytes});
  // Its events carry slot tokens.
  route("/pending", RouteAccess::localOnly, &wakeupListener::HandlePending);
  route("/healthz", RouteAccess::open, &wakeupListener::HandleHealthz);
  route("/thoughts", RouteAccess::localOrBearer, &wakeupListener::HandleThoughts,
        {.maxBodyBytes = http::kSmallBodyBytes, .stream = true});
  route("/metrics", RouteAccess::bearer, &wakeupListener::HandleMetrics);
}

Result<void> checkSlotPathName(std::string_view slot) {
  for (unsigned char c : slot) {
    if (c == '/')
      return fail(fmt::format("slot name {} cannot be part of a file name: it holds \"/\"", text::quote(slot)));
    if (c < 0x20 || c == 0x7f)
      return fail(
          fmt::format("slot name {} cannot be part of a file name: it holds a control character", text::quote(slot)));
  }
  return {};
}

Result<int> openWakeupLog(const std::string& path) {
  // The log usually lives in /tmp and carries dispatch lines with tokens:
  // never through a link planted there, never a file another user owns or
  // may write (or read, having made it).
  auto fd = fs::openTrusted(path, O_WRONLY | O_CREAT | O_APPEND, 0600, {});
  if (!fd) return fail(fmt::format("opening log file {}", path), std::move(fd.error()));
  return *fd;
}

Result<void> runWakeup(Context& ctx, const WakeupOptions& opts) {
  const RelayOptions& rel = opts.relay;
  if (rel.issue == 0 && rel.branch.empty() && !rel.all) return fail("one of --issue, --branch, or --all is required");

  // It holds tokens: no core dumps, and no other process of the same user
  // may read its memory.
  ::prctl(PR_SET_DUMPABLE, 0);

  // SIGINT and SIGTERM wait for the signal thread below; blocked before any
  // thread starts (the HTTP client's resolver, the router, the Matrix loop)
  // so that none of them inherits the default action.
  signals::blockTermination();

  // Progress lines from every thread go through one lock, each written
  // whole, with whatever outside text they quote unable to pass control
  // characters to the terminal or the journal.
  auto errMu = std::make_shared<std::mutex>();
  std::ostream& errStream = ctx.err;
  ErrSink say = [errMu, &errStream](std::string_view msg) {
    const bool ends = !msg.empty() && msg.back() == '\n';
    std::string line = text::escapeControls(ends ? msg.substr(0, msg.size() - 1) : msg);
    if (ends) line.push_back('\n');
    std::lock_guard lock(*errMu);
    errStream << line;
    errStream.flush();
  };

  wakeupTarget target = resolveWakeupTarget(ctx, opts);
  // The slot's name makes the default WAKEUP log's and the thought log's
  // file names.
  BRASK_TRY(checkSlotPathName(target.slot));
  BRASK_TRY_ASSIGN(std::string apiToken,
                   identity::resolveAPIToken(ctx.env, opts.apiTokenFile.empty() ? nullptr : &opts.apiTokenFile));
  const identity::serviceAuth auth(std::move(apiToken));

  // WAKEUP lines: the log file when there is one, else standard output; one
  // write(2) per line either way, so lines from concurrent threads never mix.
  ctx.out.flush();
  std::shared_ptr<int> outFd;
  if (!target.logFile.empty()) {
    BRASK_TRY_ASSIGN(int fd, openWakeupLog(target.logFile));
    outFd = shareFd(fd);
    say(fmt::format("logging to {}\n", target.logFile));
  }
  auto counters = std::make_shared<listenerMetrics>();
  wakeupListener::LineSink writeFd =
      wakeupLogSink(outFd ? *outFd : STDOUT_FILENO, outFd ? target.logFile : std::string("/dev/stdout"), say,
                    [counters](bool written) { counters->wakeupLines.with({written ? "written" : "failed"}).inc(); });
  wakeupListener::LineSink wakeupOut = [outFd, writeFd](std::string_view line) { writeFd(line); };

  // From here on a stop signal ends the start-up wherever it is, as a
  // normal stop: each step that waits adds how to cut its wait short.
  auto readiness = std::make_shared<service::Readiness>("registering with the relay");
  service::Notifier notifier(ctx.env);
  signals::StopHooks stops;
  signals::TerminationWatcher watcher([&](int) {
    say("shutting down...\n");
    readiness->stopping();
    notifier.notify("STOPPING=1");
    stops.run();
  });

  // The listener's own requests (this probe, the relay registration and its
  // refresh and withdrawal) are few, so each goes out from a child process:
  // an idle listener then never holds libcurl and the TLS libraries.
  {
    // A listener that already answers on the port owns this slot.
    http::Request probe;
    probe.url = fmt::format("http://127.0.0.1:{}/healthz", target.port);
    auto probeClient = http::newChildProcessClient({kProbeTimeout});
    auto cut = stops.add([probeClient] { probeClient->cancel(); });
    auto resp = probeClient->send(probe);
    if (stops.stopped()) return {};
    if (resp && resp->status == 200) {
      say(fmt::format("wakeup listener already running on :{} — exiting (idempotent)\n", target.port));
      return {};
    }
  }

  std::string wakeupURL = rel.url;
  if (wakeupURL.empty()) {
    auto ip = message::lanIP();
    if (!ip) return fail("auto-detecting LAN IP", std::move(ip.error()));
    wakeupURL = fmt::format("http://{}:{}/wakeup", *ip, target.port);
  }

  // The relay sends no header; with a token, the URL it posts to carries the
  // relay key instead, and is shown with the key redacted.
  if (auth.protects()) wakeupURL = identity::withRelayKey(wakeupURL, auth.relayKey());
  const message::agentRegistration reg{rel.repo, rel.issue, rel.branch, wakeupURL};
  const std::string registerURL = rel.relay + "/register";
  // Every relay call is bounded, so a relay that takes a request and never
  // answers holds neither the start-up nor a refresh.
  const std::shared_ptr<http::Client> relayClient = http::newChildProcessClient({message::kRelayTimeout});
  // The registration at start, cut short by a stop signal. Its own client,
  // for a cancelled client stays so and the withdrawal at the end needs one.
  auto relayed = [counters](std::string_view call, const Result<void>& r) {
    counters->relayCalls.with({call, r ? "ok" : "failed"}).inc();
    return r.has_value();
  };
  auto registerOnce = [&]() -> Result<void> {
    auto startClient = http::newChildProcessClient({message::kRelayTimeout});
    auto cut = stops.add([startClient] { startClient->cancel(); });
    if (auto r = message::relayCall("POST", registerURL, reg, startClient.get()); !relayed("register", r))
      return fail("registering with relay", std::move(r.error()));
    say(fmt::format("registered: relay={} repo={} url={}\n", rel.relay, rel.repo, identity::redactRelayKey(wakeupURL)));
    return {};
  };

  dispatchRouterOptions routerOpts{opts.eventPipe, opts.onDispatch, say};
  routerOpts.onRouted = [counters](std::string_view via) { counters->dispatches.with({via}).inc(); };
  auto router = std::make_shared<dispatchRouter>(std::move(routerOpts));

  wakeupListener::Config cfg;
  cfg.slot = target.slot;
  cfg.eventFilter = parseNameList(opts.events);
  cfg.workflowFilter = parseNameList(opts.workflows);

  auto pending = std::make_shared<pendingQueue>(kPendingTTL, ctx.now, say);
  auto listener = std::make_shared<wakeupListener>(
      cfg, pending, wakeupOut, [router](std::string_view event, std::string_view raw) { router->route(event, raw); },
      counters);

  http::ServerOptions serverOpts;
  serverOpts.onHeartbeat = [&notifier] { notifier.heartbeat(); };
  serverOpts.onRequest = metrics::httpRecorder(counters->registry, "brask_listener");
  BRASK_TRY_ASSIGN(std::unique_ptr<http::Server> server, http::newServer(serverOpts));
  registerWakeupRoutes(*server, listener, auth);
  // Open to all, like /healthz: it tells only whether the listener works yet.
  server->handle("/readyz", [readiness](const http::ServerRequest&) { return readiness->answer(); },
                 {.maxBodyBytes = http::kSmallBodyBytes});
  ui::registerListenerPage(*server, listener, pending, auth);
  auto serverStop = stops.add([&server] { (void)server->shutdown(kShutdownGrace); });

  // The port serves while the registration runs, so that /readyz tells
  // what the listener waits for. A port that cannot be had still ends the
  // start-up after the registration, which stays made.
  Result<void> served = server->bind("", target.port);
  if (!served) {
    // A signal before the bind left the server shut down: a clean stop.
    if (served.error().kind() == ErrorKind::closed) return {};
    if (auto r = registerOnce(); !r) return stops.stopped() ? Result<void>{} : r;
    return served;
  }
  std::thread serving([&server, &served] { served = server->serve(); });
  if (auto r = registerOnce(); !r) {
    (void)server->shutdown(std::chrono::milliseconds(0));
    serving.join();
    watcher.stop();
    return stops.stopped() ? Result<void>{} : r;
  }
  if (!opts.events.empty()) say(fmt::format("event filter: {}\n", joinNames(cfg.eventFilter)));
  if (!opts.workflows.empty()) say(fmt::format("workflow filter: {}\n", joinNames(cfg.workflowFilter)));
  if (auth.protects())
    say("API protected by the service token\n");
  else
    say(
        fmt::format("warning: no service token: the API accepts requests from anyone who can reach port {} "
                    "(/pending answers this host alone)\n",
                    target.port));

  PeriodicTask refresh(message::kRelayRefresh, [say, registerURL, reg, relayClient, relayed] {
    if (auto r = message::relayCall("POST", registerURL, reg, relayClient.get()); relayed("register", r))
      say("relay registration refreshed\n");
    else
      say(fmt::format("warning: relay re-register failed: {}\n", r.error().message()));
  });

  // The Matrix loop, when the slot has its own Matrix account.
  std::shared_ptr<matrix::matrixSyncer> syncer;
  std::jthread syncThread;
  if (auto creds = identity::loadAllCredentials(ctx.env)) {
    auto it = creds->find(target.slot);
    if (it != creds->end() && !it->second.matrix_token.empty()) {
      const std::string mxid = it->second.matrix_mxid;
      syncer = std::make_shared<matrix::matrixSyncer>(
          matrix::newMatrixSyncClient(site::kMatrixHomeserver, it->second.matrix_token), mxid, false,
          [listener](const std::string& room, const std::string& sender, const std::string& body) {
            listener->OnMatrixMessage(room, sender, body);
          });
      syncer->SetAllowedSenders(opts.allowSenders);
      syncer->logf = [say](std::string_view line) { say(std::string(line) + "\n"); };
      listener->watchRooms([syncer](const std::string& room) { syncer->AddRoom(room); });
      syncThread = std::jthread([syncer, say](std::stop_token stop) {
        if (auto r = syncer->Run(stop); !r) say(fmt::format("matrix sync exited: {}\n", r.error().message()));
      });
      say(fmt::format("matrix sync started as {}\n", mxid));
    }
  }
  // The stop signal: ends the Matrix loop, cutting a long poll short.
  auto stopSync = [&syncThread, syncer] {
    if (!syncer) return;
    syncThread.request_stop();
    syncer->client.http->cancel();
  };
  auto syncStop = stops.add(stopSync);

  readiness->ready();
  say(fmt::format("wakeup listener ready on :{}\n", target.port));
  serving.join();

  if (served) {
    if (auto r = message::relayCall("DELETE", registerURL, reg, relayClient.get()); relayed("deregister", r))
      say("deregistered\n");
    else
      say(fmt::format("warning: deregister failed: {}\n", r.error().message()));
  }
  stopSync();
  watcher.stop();  // lets a shutdown in progress finish its grace period
  if (syncThread.joinable()) syncThread.join();
  return served;
}

std::unique_ptr<cli::Command> makeWakeupCommand() {
  auto cmd = std::make_unique<cli::Command>(kWakeupSummary);
  cmd->longDesc = kWakeupLong;
  auto opts = std::make_shared<WakeupOptions>();
  auto& f = cmd->flags();
  addRelayFlags(f, opts->relay);
  f.integer(&opts->port, "port", 19999,
            "local port for the wakeup listener (default: auto-detected from worktree path)");
  f.string(&opts->slot, "slot", "", "slot name (default: auto-detected from worktree path)");
  f.string(&opts->logFile, "log-file", "",
           "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  f.string(&opts->dispatcherURL, "dispatcher-url", "http://127.0.0.1:18081",
           "dispatcher base URL for slot-free notification on exit");
  f.string(&opts->events, "events", "",
           "comma-separated event types to emit as WAKEUP lines (default: all); e.g. dispatch,action_run");
  f.string(&opts->workflows, "workflows", "",
           "comma-separated workflow filenames to emit for action_run events (default: all); e.g. ci.yml");
  f.stringArray(&opts->allowSenders, "allow-sender",
                "Matrix MXID allowed to trigger this agent (repeatable; default: allow all)");
  f.string(&opts->onDispatch, "on-dispatch", "",
           "shell command to run when a dispatch event arrives and no Claude session is running; receives "
           "DISPATCH_INTENT, DISPATCH_REPO, DISPATCH_ISSUE, DISPATCH_SLOT, DISPATCH_MATRIX_ROOM_ID as env vars and "
           "the full event JSON on stdin");
  f.string(&opts->apiTokenFile, "api-token-file", "",
           "file holding the service token that /wakeup, and /pending and /thoughts off this host, must carry as a "
           "bearer (default: BRASK_API_TOKEN, else ~/.config/brask/api-token; none: the API is open)");
  f.string(&opts->eventPipe, "event-pipe", "",
           "path to a named pipe (FIFO); all filtered events are written here as stream-json user messages when "
           "Claude is running (non-blocking: skipped when no reader)");
  cmd->run = [opts](Context& ctx, cli::Command& self, const cli::Args&) -> Result<void> {
    WakeupOptions o = *opts;
    o.slotGiven = self.flagChanged("slot");
    o.portGiven = self.flagChanged("port");
    o.logFileGiven = self.flagChanged("log-file");
    return runWakeup(ctx, o);
  };
  return cmd;
}

}  // namespace brask::agent
