#include "dispatcher/dispatcher_cmd.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ostream>
#include <thread>

#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/periodic.h"
#include "core/service.h"
#include "core/signals.h"
#include "core/text.h"
#include "dispatcher/leader.h"
#include "dispatcher/store.h"
#include "identity/api_token.h"
#include "identity/credentials.h"
#include "matrix/sync.h"
#include "message/messages.h"
#include "message/relay.h"
#include "ui/dispatcher_page.h"

namespace brask::dispatcher {

namespace {

using message::kRelayRefresh;
using message::kRelayTimeout;

const char* const kRunLong = R"(Registers a wildcard listener with the webhook relay for the given repository
and then routes incoming events to the configured Claude agent slots.

On a Forgejo comment containing "/claude <intent>" the dispatcher:
  1. finds a free slot whose wakeup listener is reachable,
  2. POSTs a dispatch message to that slot's /wakeup endpoint,
  3. posts an acknowledgement comment on the Forgejo issue or pull request.

On "/claude stop" it signals the working slot and marks it free.

With a Matrix sync token it also takes "!claude <intent>" chat messages from
every room its account has joined, and joins every room it is invited to.
--matrix-allow-sender (repeatable) limits both to the users it names.

Slots are given as --slot name=http://127.0.0.1:PORT pairs.

Example:
  brask dispatcher run \
    --repo tenvik/brask \
    --slot slot-1=http://127.0.0.1:19999 \
    --slot slot-2=http://127.0.0.1:20000 \
    --forgejo-token @/etc/brask/forgejo-token

Tokens are best given as @PATH, read from a file, since every user of the
host can read a command line. With a service token (--api-token-file, else
BRASK_API_TOKEN, else ~/.config/brask/api-token) every endpoint but /healthz
needs it as "Authorization: Bearer <token>", and the URL registered with the
relay carries a key derived from it that lets the relay post events.

With --database-url (or BRASK_DATABASE_URL) several dispatchers share one
PostgreSQL database: any of them takes events and slot reports, stores them
and answers; the one that holds the lease routes them, posts the
acknowledgements and registers --self-url (the shared address) with the
relay. The others take over within seconds when it stops or is lost. An
existing state file seeds an empty database once.
)";

const char* const kBroadcastLong = R"(POSTs a JSON message to POST /broadcast on the local dispatcher, which fans it
out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP line
to its standard output, so any armed Monitor in that session sees it at once.

Example (ask all agents to restart their wakeup listener after a brew upgrade):
  brask dispatcher broadcast --message "Please restart your wakeup listener: brew reinstall brask-multitool && brask agent wakeup ..."
)";

// Splits at the first "="; both sides must be non-empty.
bool splitPair(const std::string& v, std::string& name, std::string& value) {
  auto eq = v.find('=');
  if (eq == std::string::npos) return false;
  name = v.substr(0, eq);
  value = v.substr(eq + 1);
  return !name.empty() && !value.empty();
}

SlotConfig* lastNamed(std::vector<SlotConfig>& slots, const std::string& name) {
  for (auto it = slots.rbegin(); it != slots.rend(); ++it)
    if (it->Name == name) return &*it;
  return nullptr;
}

// One registration of the dispatcher's wildcard with the relay, counted and
// logged: a leader's first, or a refresh (a single dispatcher's first is made
// at start-up, where a failure ends it).
void registerWithRelay(log::Logger& logger, Dispatcher& d, const std::string& relay,
                       const message::agentRegistration& reg, const std::string& shownURL, http::Client& client,
                       bool first) {
  auto r = message::relayCall("POST", relay + "/register", reg, &client);
  d.counters().relayRegistrations.with({r ? "ok" : "failed"}).inc();
  if (!r)
    logger.logf("dispatcher: relay {} failed: {}", first ? "registration" : "re-register", r.error().message());
  else if (first)
    logger.logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", relay, reg.repo, shownURL);
  else
    logger.logf("dispatcher: relay registration refreshed relay={} url={}", relay, shownURL);
}

std::string stripPrefix(std::string s, std::string_view prefix) {
  if (text::startsWith(s, prefix)) s.erase(0, prefix.size());
  return s;
}

}  // namespace

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const auto& v : values) {
    SlotConfig c;
    if (!splitPair(v, c.Name, c.URL)) return fail(fmt::format("invalid --slot {}: expected name=URL", text::quote(v)));
    slots.push_back(std::move(c));
  }
  return slots;
}

Result<void> applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string name, token;
    std::string shown = v.substr(0, v.find('='));  // never the token
    if (v.find('=') == std::string::npos) shown.clear();
    if (!splitPair(v, name, token))
      return fail(fmt::format("invalid --slot-token {}: expected name=token", text::quote(shown)));
    SlotConfig* slot = lastNamed(slots, name);
    if (slot == nullptr)
      return fail(fmt::format("--slot-token {}: no --slot named {}", text::quote(shown), text::quote(name)));
    BRASK_TRY_ASSIGN(slot->Token, identity::secretFlagValue("--slot-token " + name, std::move(token)));
  }
  return {};
}

Result<void> applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string name, room;
    if (!splitPair(v, name, room))
      return fail(fmt::format("invalid --slot-matrix-room {}: expected name=roomID", text::quote(v)));
    SlotConfig* slot = lastNamed(slots, name);
    if (slot == nullptr)
      return fail(fmt::format("--slot-matrix-room {}: no --slot named {}", text::quote(v), text::quote(name)));
    slot->MatrixRoomID = room;
  }
  return {};
}

std::string redactDatabaseURL(std::string_view url) {
  std::string out(url);
  // postgres://user:secret@host/db?password=secret
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = out.find_first_of("/?", start);
    if (end == std::string::npos) end = out.size();
    if (auto at = out.rfind('@', end); at != std::string::npos && at >= start) {
      std::string user = out.substr(start, at - start);
      if (auto colon = user.find(':'); colon != std::string::npos) user = user.substr(0, colon) + ":***";
      out = out.substr(0, start) + user + out.substr(at);
    }
  }
  // password=secret as a parameter or a key=value pair, quoted or not.
  for (std::size_t at = out.find("password="); at != std::string::npos; at = out.find("password=", at + 1)) {
    if (at > 0 && std::string_view("?& \t").find(out[at - 1]) == std::string_view::npos) continue;
    std::size_t v = at + 9;
    std::size_t end = v;
    if (end < out.size() && out[end] == '\'') {
      for (++end; end < out.size() && out[end] != '\''; ++end)
        if (out[end] == '\\') ++end;
      end = std::min(end + 1, out.size());
    } else {
      end = out.find_first_of("& ", v);
      if (end == std::string::npos) end = out.size();
    }
    out.replace(v, end - v, "***");
  }
  return out;
}

namespace {

// Who holds the lease, as the others see it in the database: this host and
// process.
std::string leaseHolder(int port) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return fmt::format("{}:{}:{}", host, port, ::getpid());
}

// In shared mode an existing state file seeds an empty database, once.
Result<void> seedStore(Store& store, const std::string& stateFile, log::Logger& logger) {
  if (stateFile.empty()) return {};
  BRASK_TRY_ASSIGN(auto st, readStateFile(stateFile, logger));
  if (!st) return {};
  auto seeded = store.seed(*st);
  if (!seeded) return fail("seeding the database", std::move(seeded.error()));
  if (*seeded) logger.logf("dispatcher: seeded the shared record from {}", stateFile);
  return {};
}

}  // namespace

Result<void> runDispatcher(Context& ctx, const RunOptions& opts) {
  // It holds tokens: no core dumps, and no other process of the same user
  // may read its memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  // Signals wait for the shutdown task rather than killing the process while
  // it registers.
  signals::blockTermination();
  log::Logger& logger = log::standard();
  // The journal dates every line itself.
  if (service::underJournal(ctx.env)) logger.omitDate();

  BRASK_TRY_ASSIGN(auto slots, parseSlotFlags(opts.slots));
  if (slots.empty()) return fail("at least one --slot is required");
  BRASK_TRY(applySlotTokens(slots, opts.slotTokens));
  BRASK_TRY(applySlotMatrixRooms(slots, opts.slotMatrixRooms));

  BRASK_TRY_ASSIGN(std::string apiToken,
                   identity::resolveAPIToken(ctx.env, opts.apiTokenFile.empty() ? nullptr : &opts.apiTokenFile));
  const identity::serviceAuth auth(std::move(apiToken));

  BRASK_TRY_ASSIGN(std::string token, identity::secretFlagValue("--forgejo-token", opts.forgejoToken));
  if (token.empty()) {
    std::string host = stripPrefix(stripPrefix(opts.forgejoURL, "https://"), "http://");
    auto resolved = identity::resolveToken(ctx, host);
    if (!resolved)
      return fail(Error::wrap("no Forgejo token", resolved.error()).message() +
                  " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)");
    token = *resolved;
  }

  std::string selfURL = opts.selfURL;
  if (selfURL.empty()) {
    auto ip = message::lanIP();
    if (!ip) return fail("detecting LAN IP", ip.error());
    selfURL = fmt::format("http://{}:{}", *ip, opts.port);
  }
  std::string wakeupURL = selfURL + "/wakeup";

  auto commenter = std::make_shared<HTTPCommenter>(opts.forgejoURL, token, http::newClient({std::chrono::seconds(10)}));

  BRASK_TRY_ASSIGN(std::string botToken, identity::secretFlagValue("--matrix-bot-token", opts.matrixBotToken));
  if (botToken.empty()) botToken = ctx.env.get("MATRIX_BOT_TOKEN");
  if (botToken.empty()) {
    auto data = fs::readRegularFile(ctx.env.get("HOME") + "/.config/brask/matrix-bot-token");
    if (data) botToken = text::trimSpace(*data);
  }

  BRASK_TRY_ASSIGN(std::string syncToken, identity::secretFlagValue("--matrix-sync-token", opts.matrixSyncToken));

  if (opts.matrixRoomRouting != "any" && opts.matrixRoomRouting != "bound")
    return fail(
        fmt::format("invalid --matrix-room-routing {}: expected any or bound", text::quote(opts.matrixRoomRouting)));

  const std::string databaseURL = opts.databaseURL.empty() ? ctx.env.get("BRASK_DATABASE_URL") : opts.databaseURL;

  if (auth.protects())
    logger.print("dispatcher: API protected by the service token");
  else
    logger.logf("dispatcher: warning: no service token: the API accepts requests from anyone who can reach port {}",
                opts.port);
  // From here on a stop signal ends the start-up wherever it is, as a
  // normal stop: each step that waits adds how to cut its wait short.
  auto readiness = std::make_shared<service::Readiness>("loading the state");
  service::Notifier notifier(ctx.env);
  signals::StopHooks stops;
  signals::TerminationWatcher watcher([&](int) {
    logger.print("dispatcher: shutting down...");
    readiness->stopping();
    notifier.notify("STOPPING=1");
    stops.run();
  });

  // The slots' client, given to the record so that restoring busy slots
  // (each asked who it is) can be cut short too.
  auto slotClient = http::newClient({.timeout = std::chrono::seconds(5)});
  DispatcherOptions dopts;
  dopts.client = slotClient;
  dopts.auth = auth;
  // Shared mode: the record lives in the database, which outlives the
  // dispatcher and every handler that holds it.
  std::unique_ptr<Store> store;
  if (!databaseURL.empty()) {
    logger.logf("dispatcher: shared mode: the record is kept in PostgreSQL at {}", redactDatabaseURL(databaseURL));
    readiness->notReady("opening the database");
    BRASK_TRY_ASSIGN(store, openStore(databaseURL));
    std::vector<std::string> names;
    for (const SlotConfig& c : slots) names.push_back(c.Name);
    if (auto r = store->migrate(names); !r) return fail("preparing the database", std::move(r.error()));
    BRASK_TRY(seedStore(*store, opts.stateFile, logger));
  }
  std::shared_ptr<Dispatcher> d =
      NewDispatcher(opts.repo, selfURL, opts.relay, botToken, slots, commenter, opts.stateFile, std::move(dopts));
  d->setRoomBoundMatrix(opts.matrixRoomRouting == "bound");
  if (store) {
    d->setStore(store.get());
  } else {
    {
      auto cut = stops.add([slotClient] { slotClient->cancel(); });
      auto loaded = d->load();
      if (stops.stopped()) return {};
      if (!loaded) return fail(std::move(loaded.error()));
    }
    d->startDrain();
  }
  readiness->notReady(opts.noRelay || store ? "starting" : "registering with the relay");

  // Every relay call is bounded, so a relay that takes a request and never
  // answers holds neither the start-up nor a refresh.
  auto relayClient = http::newClient({kRelayTimeout});
  // The relay sends no header; with a token, the URL it posts to carries the
  // relay key instead, and is shown with the key redacted.
  const std::string registeredURL = auth.protects() ? identity::withRelayKey(wakeupURL, auth.relayKey()) : wakeupURL;
  const std::string shownURL = identity::redactRelayKey(registeredURL);
  message::agentRegistration reg{opts.repo, 0, "", registeredURL};
  std::atomic<bool> registered = false;
  // The registration at start, cut short by a stop signal. Its own client,
  // for a cancelled client stays so and the withdrawal needs one; sent from
  // a child process, which a stop ends at once.
  auto registerOnce = [&]() -> Result<void> {
    if (opts.noRelay) {
      logger.print("dispatcher: --no-relay set — skipping relay registration; Forgejo events disabled");
      return {};
    }
    // Shared: the leader registers, whichever replica it is.
    if (store) return {};
    auto startClient = http::newChildProcessClient({kRelayTimeout});
    auto cut = stops.add([startClient] { startClient->cancel(); });
    auto r = message::relayCall("POST", opts.relay + "/register", reg, startClient.get());
    d->counters().relayRegistrations.with({r ? "ok" : "failed"}).inc();
    if (!r) return fail("registering with relay", r.error());
    registered = true;
    logger.logf("dispatcher: registered wildcard with relay relay={} repo={} url={}", opts.relay, opts.repo, shownURL);
    return {};
  };
  // Whatever ends the start-up early leaves nothing running.
  auto abandon = [&](Result<void> why) -> Result<void> {
    watcher.stop();
    d->waitTasks();
    return stops.stopped() ? Result<void>{} : why;
  };

  http::ServerOptions serverOpts;
  serverOpts.onHeartbeat = [&notifier] { notifier.heartbeat(); };
  serverOpts.onRequest = metrics::httpRecorder(d->registry(), "brask_dispatcher");
  auto made = http::newServer(serverOpts);
  if (!made) return abandon(fail(made.error()));
  std::unique_ptr<http::Server> server = std::move(*made);
  // Each handler holds the record, so a request still running after the
  // server's close never outlives it.
  for (auto& [path, handler] : d->Router())
    server->handle(
        path, [d, h = std::move(handler)](const http::ServerRequest& r) { return h(r); },
        Dispatcher::routeOptions(path));
  // Open to all, like /healthz: it tells only whether the dispatcher works
  // yet, and in shared mode whether it reaches the database.
  server->handle("/readyz",
                 [readiness, st = store.get()](const http::ServerRequest&) {
                   auto a = readiness->answer();
                   if (a.status != 200 || st == nullptr) return a;
                   if (auto r = st->syncPosition(); !r)
                     return http::ServerResponse::text(503, "database unavailable: " + r.error().message() + "\n");
                   return a;
                 },
                 {.maxBodyBytes = http::kSmallBodyBytes});
  ui::registerDispatcherPage(*server, d, auth, {.forgejoURL = opts.forgejoURL, .repo = opts.repo});
  auto serverStop = stops.add([&] {
    if (registered)
      if (auto r = message::relayCall("DELETE", opts.relay + "/register", reg, relayClient.get()); !r)
        logger.logf("dispatcher: deregister failed: {}", r.error().message());
    (void)server->shutdown(std::chrono::milliseconds(0));
  });

  // The port serves while the registration runs, so that /readyz tells
  // what the dispatcher waits for. A port that cannot be had still ends the
  // start-up after the registration, which stays made.
  Result<void> served = server->bind("0.0.0.0", opts.port);
  if (!served) {
    // A signal before the bind left the server shut down: a clean stop.
    if (served.error().kind() == ErrorKind::closed) return abandon({});
    if (auto r = registerOnce(); !r) return abandon(r);
    registered = false;  // stays made: no withdrawal
    return abandon(served);
  }
  std::thread serving([&server, &served] { served = server->serve(); });
  if (auto r = registerOnce(); !r) {
    (void)server->shutdown(std::chrono::milliseconds(0));
    serving.join();
    return abandon(r);
  }

  std::unique_ptr<PeriodicTask> refresh;
  if (!opts.noRelay && !store) {
    refresh =
        std::make_unique<PeriodicTask>(kRelayRefresh, [&logger, d, reg, shownURL, relay = opts.relay, relayClient] {
          registerWithRelay(logger, *d, relay, reg, shownURL, *relayClient, false);
        });
  }

  if (syncToken.empty()) syncToken = ctx.env.get("MATRIX_SYNC_TOKEN");
  if (syncToken.empty()) {
    auto creds = identity::loadAllCredentials(ctx.env);
    if (creds) {
      auto it = creds->find("brask-dispatcher");
      if (it != creds->end() && !it->second.matrix_token.empty()) {
        syncToken = it->second.matrix_token;
        logger.print("dispatcher: matrix sync token auto-discovered from credentials.json (brask-dispatcher)");
      }
    }
  }
  // The chat loop: for the life of the process, or in shared mode while
  // this replica leads.
  struct chatLoop {
    std::unique_ptr<matrix::matrixSyncer> syncer;
    std::jthread thread;
  };
  auto startChat = [&](chatLoop& loop, const std::function<void(matrix::matrixSyncer&)>& wire) {
    loop.syncer = std::make_unique<matrix::matrixSyncer>(matrix::newMatrixSyncClient(opts.matrixHomeserver, syncToken),
                                                         "", true, d->chatIntake());
    matrix::matrixSyncer& syncer = *loop.syncer;
    syncer.logf = [&logger](std::string_view line) { logger.print(line); };
    syncer.onSync = [d](bool ok) { d->counters().matrixSyncs.with({ok ? "ok" : "failed"}).inc(); };
    // Without the flag every user of the homeserver may start agent work.
    syncer.SetAllowedSenders(opts.matrixAllowSenders);
    syncer.joinOnlyAllowedInviters = true;
    if (wire) wire(syncer);
    loop.thread = std::jthread([&syncer, &logger](std::stop_token stop) {
      if (auto r = syncer.Run(stop); !r) logger.logf("dispatcher: matrix sync exited: {}", r.error().message());
    });
    logger.logf("dispatcher: matrix sync started homeserver={}", opts.matrixHomeserver);
  };
  auto stopChat = [](chatLoop& loop) {
    if (!loop.thread.joinable()) return;
    loop.thread.request_stop();
    loop.syncer->client.http->cancel();
    loop.thread.join();
    loop.syncer.reset();
  };
  chatLoop chat;
  if (!syncToken.empty() && !store) startChat(chat, nullptr);

  // Shared mode: whichever replica leads registers the shared URL with the
  // relay (refreshed as a single dispatcher does) and runs the chat loop,
  // whose position is stored with the messages it read.
  std::shared_ptr<http::Client> leadRelayClient;
  std::jthread leadRegistration;
  std::unique_ptr<PeriodicTask> leadRefresh;
  std::unique_ptr<Leader> leader;
  if (store) {
    LeaderOptions lo;
    lo.onLead = [&](std::int64_t epoch) {
      if (!opts.noRelay) {
        leadRelayClient = http::newClient({kRelayTimeout});
        auto registerNow = [&logger, d, reg, shownURL, relay = opts.relay, c = leadRelayClient](bool first) {
          registerWithRelay(logger, *d, relay, reg, shownURL, *c, first);
        };
        leadRegistration = std::jthread([registerNow] { registerNow(true); });
        leadRefresh = std::make_unique<PeriodicTask>(kRelayRefresh, [registerNow] { registerNow(false); });
      }
      if (!syncToken.empty()) {
        startChat(chat, [&, epoch](matrix::matrixSyncer& syncer) {
          if (auto pos = store->syncPosition(); pos) syncer.resumeFrom = *pos;
          syncer.onBatch = [&logger, st = store.get(), epoch](const std::string& next,
                                                              const std::vector<matrix::matrixSyncer::message>& msgs) {
            std::vector<std::string> bodies;
            for (const auto& m : msgs) {
              json::Value v = json::Value::object();
              v["body"] = m.body;
              v["room"] = m.roomID;
              v["sender"] = m.sender;
              bodies.push_back(json::write(v));
            }
            auto r = st->addSyncEvents(epoch, next, bodies);
            if (!r) logger.logf("dispatcher: storing chat messages failed: {}", r.error().message());
            return r.has_value();
          };
        });
      }
    };
    lo.onLose = [&] {
      leadRefresh.reset();
      if (leadRelayClient) leadRelayClient->cancel();
      if (leadRegistration.joinable()) leadRegistration.join();
      leadRelayClient.reset();
      stopChat(chat);
    };
    leader = std::make_unique<Leader>(*store, *d, leaseHolder(opts.port), std::move(lo), logger);
    leader->start();
  }

  readiness->ready();
  logger.logf("dispatcher: listening on :{}", opts.port);
  serving.join();

  // Wind down what still runs, whether serving ended by a signal or failed.
  watcher.stop();
  // The lease goes first, so that another replica takes over at once.
  if (leader) leader->stop();
  refresh.reset();
  stopChat(chat);
  d->waitTasks();
  return served;
}

Result<void> runBroadcast(Context& ctx, const BroadcastOptions& opts) {
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/broadcast", opts.dispatcherPort);
  req.headers = {{"Content-Type", "application/json"}};
  BRASK_TRY_ASSIGN(std::string authorization, identity::clientAuthorization(ctx.env));
  if (!authorization.empty()) req.headers.emplace_back("Authorization", std::move(authorization));
  req.body = message::encodeBroadcast(message::broadcast(opts.event, opts.message));
  auto resp = http::newClient({})->send(req);
  if (!resp) return fail("posting to dispatcher", resp.error());
  std::string trimmed = text::trimSpace(resp->body);
  if (resp->status >= 300) return fail(fmt::format("dispatcher returned HTTP {}: {}", resp->status, trimmed));
  ctx.out << trimmed << "\n";
  return {};
}

std::unique_ptr<cli::Command> makeDispatcherCommand() {
  auto group = std::make_unique<cli::Command>(kDispatcherSummary);

  auto run =
      std::make_unique<cli::Command>("run", "Start the dispatcher: register with the relay and route events to slots");
  run->longDesc = kRunLong;
  auto ro = std::make_shared<RunOptions>();
  auto& f = run->flags();
  f.string(&ro->repo, "repo", site::kDefaultRepo, "Forgejo repo in owner/name form");
  f.string(&ro->relay, "relay", site::kRelayURL, "Relay base URL");
  f.boolean(&ro->noRelay, "no-relay", false,
            "Skip relay registration entirely — no Forgejo events are received (Matrix-only dispatcher; use when "
            "another dispatcher instance owns Forgejo /claude routing)");
  f.string(&ro->matrixRoomRouting, "matrix-room-routing", "any",
           "How Matrix messages map to slots: 'any' dispatches to any free slot (legacy); 'bound' delivers only to "
           "the slot whose --slot-matrix-room matches the message's room (busy slot: passed through to the running "
           "session; unbound room: dropped)");
  f.string(&ro->selfURL, "self-url", "",
           "Override self URL sent to the relay (default: auto-detected LAN IP); use for in-cluster deployments where "
           "the pod IP is not the routable address");
  f.integer(&ro->port, "port", 18081, "Local port for the dispatcher HTTP server");
  f.stringArray(&ro->slots, "slot", "Slot in name=URL form (repeatable)");
  f.stringArray(&ro->slotTokens, "slot-token",
                "Per-slot Forgejo token in name=token form, or name=@PATH to read it from a file (repeatable); "
                "overrides --forgejo-token for that slot's ack comments");
  f.stringArray(&ro->slotMatrixRooms, "slot-matrix-room",
                "Per-slot default Matrix reply room in name=roomID form (repeatable); included in Forgejo-originated "
                "dispatch payloads so the agent knows where to send Matrix replies");
  f.string(&ro->forgejoURL, "forgejo-url", site::kForgejoURL, "Forgejo base URL");
  f.string(&ro->forgejoToken, "forgejo-token", "",
           "Forgejo API token, or @PATH to read it from a file (or set FORGEJO_TOKEN)");
  f.string(&ro->matrixBotToken, "matrix-bot-token", "",
           "Matrix bot access token forwarded to agents in Matrix dispatch messages, or @PATH to read it from a file "
           "(or set MATRIX_BOT_TOKEN)");
  f.string(&ro->matrixSyncToken, "matrix-sync-token", "",
           "Matrix access token for the dispatcher's embedded sync loop, or @PATH to read it from a file (or set "
           "MATRIX_SYNC_TOKEN); enables retiring the external matrix-bot");
  f.string(&ro->matrixHomeserver, "matrix-homeserver", site::kMatrixHomeserver,
           "Matrix homeserver URL for the embedded sync loop");
  f.stringArray(&ro->matrixAllowSenders, "matrix-allow-sender",
                "Matrix MXID allowed to start agent work through the embedded sync loop (repeatable; default: allow "
                "all); invites from other users are not joined and their messages are dropped");
  f.string(&ro->stateFile, "state-file", "/tmp/brask-dispatcher-state.json",
           "Path to persist slot/queue state across restarts (empty string disables)");
  f.string(&ro->databaseURL, "database-url", "",
           "PostgreSQL database that several dispatchers share (libpq's connection string or postgresql:// URL, with "
           "its password file and TLS options; or set BRASK_DATABASE_URL); default: one dispatcher with its state "
           "file");
  f.string(&ro->apiTokenFile, "api-token-file", "",
           "File holding the service token that every API call but /healthz must carry as a bearer (default: "
           "BRASK_API_TOKEN, else ~/.config/brask/api-token; none: the API is open)");
  run->run = [ro](Context& ctx, cli::Command&, const cli::Args&) { return runDispatcher(ctx, *ro); };

  auto bc = std::make_unique<cli::Command>("broadcast",
                                           "Send a message to all slot wakeup listeners via the local dispatcher");
  bc->longDesc = kBroadcastLong;
  auto bo = std::make_shared<BroadcastOptions>();
  bc->flags().integer(&bo->dispatcherPort, "dispatcher-port", 18081, "Local dispatcher port");
  bc->flags().string(&bo->message, "message", "", "Human-readable message to include in the broadcast");
  bc->flags().string(&bo->event, "event", "broadcast", "Event type to set in the broadcast payload");
  bc->run = [bo](Context& ctx, cli::Command&, const cli::Args&) { return runBroadcast(ctx, *bo); };

  group->add(std::move(run));
  group->add(std::move(bc));
  return group;
}

}  // namespace brask::dispatcher
