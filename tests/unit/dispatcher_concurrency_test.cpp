// The dispatcher and its HTTP server under concurrent load. Several clients
// send events, slot reports, listings and broadcasts at once to a dispatcher
// whose slots are fast, slow, down or not who they claim to be, while
// /healthz is polled throughout; then the state left behind is checked.
// These tests earn most of their keep under ThreadSanitizer (the test script
// runs every "Concurrency" test there), so they favour many overlapping
// requests over exact outcomes, which depend on how the threads interleave.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/http.h"
#include "dispatcher/state.h"
#include "fakes/fake_server.h"
#include "fakes/fake_slot.h"
#include "support/raw_http.h"

// ThreadSanitizer sees only the code built with it, and two system libraries
// synchronise in ways it cannot see, so it reports races that are none:
// - cpp-httplib is Debian's prebuilt libcpp-httplib.so: a function-local
//   static it fills on the first request (its set of method names) is read
//   by later requests without a guard ThreadSanitizer knows of;
// - glibc's tzset(), which every log line and assignment time reaches,
//   frees and copies its zone name under a lock internal to glibc.
// The hook is read once at start-up and holds for the whole test binary.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:tzset_internal\n";
}

namespace brask::dispatcher {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeRequest;
using fakes::FakeServer;

// What went wrong on client threads, reported on the test's own thread.
class Problems {
 public:
  void add(std::string p) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(p));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(list_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

std::string describe(const Result<http::Response>& r) {
  if (!r) return "error: " + r.error().message();
  return fmt::format("{} {:?}", r->status, r->body);
}

// Records a problem unless `r` is an answer with this status (and body).
bool expectAnswer(Problems& p, const std::string& what, const Result<http::Response>& r, int status,
                  const std::optional<std::string>& body = std::nullopt) {
  if (r && r->status == status && (!body || r->body == *body)) return true;
  p.add(fmt::format("{}: got {}, want {}{}", what, describe(r), status, body ? fmt::format(" {:?}", *body) : ""));
  return false;
}

// The invariants a slot listing must keep at every moment, whether it comes
// from /slots or from the state file: known statuses, and no free slot that
// still holds an assignment.
void checkSlot(Problems& p, const std::string& where, const std::string& name, const std::string& status,
               std::int64_t issue, const std::string& repo) {
  if (status != kStatusFree && status != kStatusBusy)
    p.add(fmt::format("{}: slot {} status {:?}", where, name, status));
  if (status == kStatusFree && (issue != 0 || !repo.empty()))
    p.add(fmt::format("{}: slot {} is free but holds {}#{}", where, name, repo, issue));
}

// --- the dispatcher ----------------------------------------------------------

enum class Kind { fast, slow, down, impostor, gate };

struct SlotFake {
  std::string name;
  Kind kind;
  std::unique_ptr<FakeServer> server;
};

// A dispatcher serving on a real HTTP server at a free loopback port, over
// fake slots of every kind, with a fake commenter and a captured log.
class DispatcherConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brask-dispatcher-concurrency-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    stateFile = dir + "/state.json";

    // The down and impostor slots are always free (nothing is ever delivered
    // to them); their names sort last so that drains, which try the first
    // free slot only, still reach the healthy ones.
    const std::vector<std::pair<std::string, Kind>> specs = {
        {"fast-1", Kind::fast}, {"fast-2", Kind::fast}, {"fast-3", Kind::fast},         {"gate", Kind::gate},
        {"slow-1", Kind::slow}, {"slow-2", Kind::slow}, {"x-impostor", Kind::impostor}, {"x-down", Kind::down},
    };
    std::vector<SlotConfig> configs;
    for (const auto& [name, kind] : specs) {
      auto srv = std::make_unique<FakeServer>();
      configs.push_back({name, srv->url(), name == "fast-1" ? "tok-secret-1" : "", ""});
      slots.push_back({name, kind, std::move(srv)});
    }
    // One slow slot is slow to prove its identity, the other to take a
    // delivery. Slower still would only lengthen the test: requests are
    // routed one at a time, so each waits for the slow calls before it.
    for (auto& s : slots) {
      const std::string identity = s.kind == Kind::impostor ? "someone-else" : s.name;
      FakeAnswer health = FakeAnswer::json(200, "{\"slot\":\"" + identity + "\"}\n");
      FakeAnswer wake{.status = 200};
      if (s.name == "slow-1") health.delay = 1500ms;
      if (s.name == "slow-2") wake.delay = 1000ms;
      // The slot that is down is never reached.
      if (s.kind != Kind::down) {
        s.server->on("GET", "/healthz", health);
        s.server->on("POST", "/wakeup", wake);
      }
      if (s.kind == Kind::down) s.server->stop();  // connections refused from now on
    }

    DispatcherOptions opts;
    opts.logger = &log.logger();
    d = NewDispatcher("o/r", "http://127.0.0.1:18081", "http://relay.invalid", "bot-tok", configs,
                      std::make_shared<fakes::FakeCommenter>(comments, "default"), stateFile, std::move(opts));
    d->load();

    auto made = http::newServer();
    ASSERT_TRUE(made) << made.error().message();
    server = std::move(*made);
    d->registerRoutes(*server);
    auto b = server->bind("127.0.0.1", 0);
    ASSERT_TRUE(b) << b.error().message();
    base = "http://127.0.0.1:" + std::to_string(server->port());
    serving = std::async(std::launch::async, [this] { return server->serve(); });
  }

  void TearDown() override {
    if (serving.valid()) {
      (void)server->shutdown(10s);
      (void)serving.get();
    }
    server.reset();
    d.reset();
    std::filesystem::remove_all(dir);
  }

  SlotFake& slot(const std::string& name) {
    for (auto& s : slots)
      if (s.name == name) return s;
    throw std::out_of_range(name);
  }

  // Every "event" of the bodies a slot's /wakeup received, with repo#issue
  // for dispatches and stops.
  std::multiset<std::string> deliveries(const SlotFake& s) {
    std::multiset<std::string> out;
    for (const FakeRequest& r : s.server->requests("POST", "/wakeup")) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      std::string event = j.is_object() && j.contains("event") ? j["event"].dump() : "unreadable " + r.body;
      if (j.is_object() && (j["event"] == "dispatch" || j["event"] == "stop"))
        event += fmt::format(" {}#{}", j["repo"].get<std::string>(), j["issue"].get<std::int64_t>());
      out.insert(event);
    }
    return out;
  }

  std::string dir;
  std::string stateFile;
  std::vector<SlotFake> slots;
  std::shared_ptr<fakes::CommentLog> comments = std::make_shared<fakes::CommentLog>();
  fakes::LogCapture log;
  std::unique_ptr<Dispatcher> d;
  std::unique_ptr<http::Server> server;
  std::future<Result<void>> serving;
  std::string base;
  Problems problems;
  std::atomic<int> gateProbes{0};  // answers the gate slot got from /healthz
};

std::string issueComment(const std::string& repo, std::int64_t issue, const std::string& user,
                         const std::string& comment) {
  nlohmann::json j = {{"event", "issue_comment"}, {"repo", repo}, {"issue", issue}, {"title", "T"}, {"user", user},
                      {"comment", comment}};
  return j.dump();
}

TEST_F(DispatcherConcurrency, ManyClientsAgainstMixedSlots) {
  // /healthz is polled from start to end; every poll must be answered,
  // also while routing holds the dispatcher's lock across slow slot calls.
  std::atomic<bool> stormOver{false};
  std::atomic<int> healthOK{0};
  std::thread poller([&] {
    auto c = http::newClient({.timeout = 10s});
    while (!stormOver) {
      if (expectAnswer(problems, "GET /healthz", c->send({.url = base + "/healthz"}), 200, "")) healthOK++;
      std::this_thread::sleep_for(5ms);
    }
  });

  // The gate slot calls the dispatcher's /healthz from inside its own
  // answers. Its first request below reaches it on the PR-owner path, where
  // the identity check and the delivery both run under the dispatcher's
  // lock: a health answer that waited for that lock would never come.
  auto probe = [&, url = base + "/healthz", c = http::newClient({.timeout = 10s})](FakeAnswer answer) {
    return [&, url, c, answer](const FakeRequest&) {
      if (expectAnswer(problems, "GET /healthz from the gate slot", c->send({.url = url}), 200, "")) gateProbes++;
      return answer;
    };
  };
  slot("gate").server->on("GET", "/healthz", probe(FakeAnswer::json(200, "{\"slot\":\"gate\"}\n")));
  slot("gate").server->on("POST", "/wakeup", probe(FakeAnswer{.status = 200}));

  auto c = http::newClient({.timeout = 30s});
  auto post = [&](const std::string& path, const std::string& body) {
    return c->send({.method = "POST", .url = base + path, .body = body});
  };
  expectAnswer(problems, "opened-pr gate", post("/slot/opened-pr", R"({"slot":"gate","pr":777})"), 200, "");
  expectAnswer(problems, "wakeup #777", post("/wakeup", issueComment("o/r", 777, "alice", "/claude take it")), 200, "");
  EXPECT_GE(gateProbes.load(), 2);  // identity check and dispatch
  {
    auto snap = d->slotsSnapshot();
    EXPECT_EQ(snap["gate"].Status, kStatusBusy);
    EXPECT_EQ(snap["gate"].AssignedIssue, 777);
  }

  // The storm. Requests for the same issues from several threads make
  // follow-ups, merges and stops race with assignments, frees and drains.
  const std::set<std::string> names = [&] {
    std::set<std::string> n;
    for (auto& s : slots) n.insert(s.name);
    return n;
  }();
  // A drain that fails puts its entry back whatever the length, and each
  // drain in flight holds a slot of its own.
  const std::size_t queueBound = kQueueLimit + slots.size();
  std::vector<std::thread> clients;

  for (int t = 0; t < 4; t++) {
    clients.emplace_back([&, t] {
      auto c = http::newClient({.timeout = 30s});
      std::mt19937 rng(1000 + t);
      for (int i = 0; i < 25; i++) {
        int roll = std::uniform_int_distribution(0, 99)(rng);
        std::int64_t issue = std::uniform_int_distribution(1, 24)(rng);
        std::string repo = roll % 5 == 0 ? "o/s" : "o/r";
        std::string body;
        int status = 200;
        std::string answer;
        if (roll < 55) {
          body = issueComment(repo, issue, "alice", fmt::format("/claude work on it (t{} i{})", t, i));
        } else if (roll < 70) {
          body = issueComment(repo, issue, "bob", roll % 2 ? "/claude stop" : "/Claude cancel");
        } else if (roll < 76) {
          body =
              nlohmann::json{{"event", "pull_request_closed"}, {"repo", repo}, {"issue", issue}, {"status", "merged"}}
                  .dump();
        } else if (roll < 82) {
          body = issueComment(repo, issue, "forgejo-actions", "/claude ignore me");
        } else if (roll < 86) {
          body = issueComment(repo, issue, "carol", "no request here");
        } else if (roll < 94) {
          body = nlohmann::json{{"event", "matrix_message"}, {"comment", "run tests"}, {"user", "@u:x"}}.dump();
        } else {
          body = "{\"event\":";
          status = 400;
          answer = "invalid JSON\n";
        }
        expectAnswer(problems, "POST /wakeup " + body,
                     c->send({.method = "POST", .url = base + "/wakeup", .body = body}), status, answer);
      }
    });
  }

  // Slots report themselves free or their pull requests, some unknown.
  clients.emplace_back([&] {
    auto c = http::newClient({.timeout = 30s});
    std::mt19937 rng(7);
    std::vector<std::string> pick(names.begin(), names.end());
    pick.push_back("nobody");
    for (int i = 0; i < 40; i++) {
      const std::string& name = pick[std::uniform_int_distribution<std::size_t>(0, pick.size() - 1)(rng)];
      const bool known = name != "nobody";
      Result<http::Response> r;
      if (i % 3 == 2) {
        r = c->send({.method = "POST",
                     .url = base + "/slot/opened-pr",
                     .body = fmt::format(R"({{"slot":"{}","pr":{}}})", name, 1 + i % 24)});
      } else {
        r = c->send({.method = "POST", .url = base + "/slot/free", .body = fmt::format(R"({{"slot":"{}"}})", name)});
      }
      expectAnswer(problems, "slot report " + name, r, known ? 200 : 404, known ? "" : "unknown slot\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(10, 60)(rng)));
    }
  });

  // Listings and the state file, checked as they change underneath.
  clients.emplace_back([&] {
    auto c = http::newClient({.timeout = 30s});
    for (int i = 0; i < 60; i++) {
      if (i % 2 == 0) {
        auto r = c->send({.url = base + "/slots"});
        if (!expectAnswer(problems, "GET /slots", r, 200)) continue;
        if (r->body.find("tok-secret") != std::string::npos) problems.add("GET /slots shows a token");
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        if (!j.is_object() || !j["slots"].is_object() || j["slots"].size() != names.size() ||
            !j["queue_length"].is_number_unsigned()) {
          problems.add("GET /slots: " + r->body);
          continue;
        }
        if (j["queue_length"].get<std::size_t>() > queueBound) problems.add("GET /slots: queue too long: " + r->body);
        for (const auto& [name, s] : j["slots"].items())
          checkSlot(problems, "GET /slots", name, s.value("status", ""), s.value("assigned_issue", std::int64_t{0}),
                    s.value("assigned_repo", ""));
      } else {
        auto r = c->send({.url = base + "/queue"});
        if (!expectAnswer(problems, "GET /queue", r, 200)) continue;
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        if (!j.is_array() || j.size() > queueBound) problems.add("GET /queue: " + r->body);
      }
      // The state file is replaced by a rename, so it is always whole.
      if (auto data = fs::readFile(stateFile); data) {
        auto st = decodeState(*data);
        if (!st) {
          problems.add("state file: " + st.error().message() + ": " + *data);
        } else {
          for (const auto& [name, s] : st->Slots)
            checkSlot(problems, "state file", name, s.Status, s.AssignedIssue, s.AssignedRepo);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // Broadcasts reach every slot but the down one, busy or free, each
  // delivered without the lock.
  clients.emplace_back([&] {
    auto c = http::newClient({.timeout = 30s});
    for (int i = 0; i < 3; i++) {
      std::this_thread::sleep_for(300ms);
      auto r =
          c->send({.method = "POST", .url = base + "/broadcast", .body = fmt::format(R"({{"message":"m{}"}})", i)});
      expectAnswer(problems, "POST /broadcast", r, 200,
                   fmt::format("{{\"failed\":1,\"sent\":{}}}\n", slots.size() - 1));
    }
  });

  for (auto& t : clients) t.join();
  stormOver = true;
  poller.join();

  auto shut = server->shutdown(10s);
  EXPECT_TRUE(shut) << shut.error().message();
  auto served = serving.get();
  EXPECT_TRUE(served) << served.error().message();
  d->waitTasks();  // drains started by frees and stops

  for (const auto& p : problems.take()) ADD_FAILURE() << p;
  EXPECT_GT(healthOK.load(), 0);

  // What the storm left behind.
  auto snap = d->slotsSnapshot();
  ASSERT_EQ(snap.size(), slots.size());
  for (auto& s : slots) {
    SCOPED_TRACE(s.name);
    const slotState& st = snap.at(s.name);
    EXPECT_FALSE(st.reserved);
    checkSlot(problems, "end", s.name, st.Status, st.AssignedIssue, st.AssignedRepo);
    auto got = deliveries(s);
    for (const auto& e : got) {
      if (!e.starts_with("\"dispatch\"") && !e.starts_with("\"stop\"") && !e.starts_with("\"broadcast\""))
        ADD_FAILURE() << "slot " << s.name << " received " << e;
    }
    // A busy slot was told about the request it holds.
    if (st.Status == kStatusBusy) {
      EXPECT_TRUE(got.contains(fmt::format("\"dispatch\" {}#{}", st.AssignedRepo, st.AssignedIssue)));
    }
    if (s.kind == Kind::impostor || s.kind == Kind::down) {
      EXPECT_EQ(st.Status, kStatusFree);
      EXPECT_EQ(got.count("\"broadcast\""), got.size()) << "work delivered to a slot that failed its identity check";
    }
  }
  for (const auto& p : problems.take()) ADD_FAILURE() << p;
  EXPECT_LE(d->queueSnapshot().size(), queueBound);

  // Chat requests have no repository and are never acknowledged.
  for (const auto& pc : comments->take()) EXPECT_TRUE(pc.repo == "o/r" || pc.repo == "o/s") << pc.text;
  for (const auto& line : log.take()) EXPECT_FALSE(line.starts_with("dispatcher: save:")) << line;

  auto data = fs::readFile(stateFile);
  ASSERT_TRUE(data) << data.error().message();
  auto st = decodeState(*data);
  ASSERT_TRUE(st) << st.error().message();
  std::set<std::string> saved;
  for (const auto& [name, s] : st->Slots) saved.insert(name);
  EXPECT_EQ(saved, names);
  EXPECT_LE(st->Queue.size(), queueBound);
}

// --- the HTTP server ---------------------------------------------------------

// A server on 127.0.0.1 at a free port, serving on its own thread.
class HttpConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = http::newServer();
    ASSERT_TRUE(made) << made.error().message();
    server = std::move(*made);
  }

  void start() {
    auto b = server->bind("127.0.0.1", 0);
    ASSERT_TRUE(b) << b.error().message();
    port = server->port();
    base = "http://127.0.0.1:" + std::to_string(port);
    serving = std::async(std::launch::async, [this] { return server->serve(); });
  }

  std::unique_ptr<http::Server> server;
  std::future<Result<void>> serving;
  int port = 0;
  std::string base;
  Problems problems;
};

// Clients keep sending while routes are added and the server shuts down:
// every answer is the right one, streams end, and the server stops cleanly.
TEST_F(HttpConcurrency, ShutdownWhileClientsSendAndRoutesChange) {
  server->handle("/echo", [](const http::ServerRequest& r) { return http::ServerResponse::text(200, r.body); });
  server->handle("/stream", [](const http::ServerRequest&) {
    http::ServerResponse r;
    r.stream = [](http::StreamWriter& w) {
      while (w.write("tick\n") && !w.waitStop(5ms)) {
      }
      w.write("bye\n");
    };
    return r;
  });
  start();
  // httplib's client fills a function-local static (its status-line
  // pattern) on its first answer, inside Debian's uninstrumented library
  // where ThreadSanitizer cannot see the guard; one answer read here first
  // keeps the two streams below from racing to fill it.
  httplib::Client("127.0.0.1", port).Get("/echo");

  constexpr int kClients = 4;
  constexpr int kBeforeStop = 25;  // answers each client gets before the shutdown
  std::atomic<bool> stopping{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; t++) {
    threads.emplace_back([&, t] {
      // Half reuse one connection, half open a new one per request.
      auto reused = http::newClient({.timeout = 10s});
      for (int i = 0; i < 5000; i++) {
        std::string body = fmt::format("client {} request {}", t, i);
        Result<http::Response> r = fail("unset");
        if (t % 2 == 0) {
          r = reused->send({.method = "POST", .url = base + "/echo", .body = body});
        } else {
          r = http::newClient({.timeout = 10s})->send({.method = "POST", .url = base + "/echo", .body = body});
        }
        if (r) {
          if (r->status != 200 || r->body != body) problems.add("POST /echo: " + describe(r) + ", want " + body);
        } else if (stopping) {
          return;  // refused or cut: the server has gone
        } else {
          problems.add("POST /echo before shutdown: " + r.error().message());
        }
        if (i + 1 == kBeforeStop) ready++;
        std::this_thread::sleep_for(1ms);
      }
      problems.add(fmt::format("client {} never saw the server go", t));
    });
  }
  // Routes added while requests run; each is served at once.
  threads.emplace_back([&] {
    auto c = http::newClient({.timeout = 10s});
    for (int i = 0; i < 20; i++) {
      std::string path = fmt::format("/dyn/{}", i);
      server->handle(path, [path](const http::ServerRequest&) { return http::ServerResponse::text(200, path); });
      expectAnswer(problems, "GET " + path, c->send({.url = base + path}), 200, path);
    }
    ready++;
  });
  constexpr int kStreams = 2;
  std::vector<std::future<std::string>> streams;
  for (int i = 0; i < kStreams; i++) {
    streams.push_back(std::async(std::launch::async, [&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20, 0);
      std::string got;
      auto res = c.Get("/stream", [&](const char* data, size_t n) {
        if (got.empty()) ready++;
        got.append(data, n);
        return true;
      });
      return res ? got : "error: " + httplib::to_string(res.error());
    }));
  }

  for (int i = 0; i < 30000 && ready < kClients + 1 + kStreams; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ready.load(), kClients + 1 + kStreams);
  stopping = true;
  auto shut = server->shutdown(10s);
  EXPECT_TRUE(shut) << shut.error().message();
  auto served = serving.get();
  EXPECT_TRUE(served) << served.error().message();
  for (auto& t : threads) t.join();
  for (auto& s : streams) {
    std::string got = s.get();
    EXPECT_TRUE(got.starts_with("tick\n") && got.ends_with("bye\n")) << got;
  }
  for (const auto& p : problems.take()) ADD_FAILURE() << p;

  auto after = http::newClient({.timeout = 10s})->send({.url = base + "/echo"});
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("connection refused"), std::string::npos) << after.error().message();
}

// The dispatcher stops at once on a signal: shutdown without waiting, then
// the server is destroyed while handlers still run. Their clients are cut
// off, and the handlers finish without touching the gone server.
TEST_F(HttpConcurrency, ImmediateCloseCutsRunningRequests) {
  constexpr int kBlocked = 6;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int returned = 0;
  bool release = false;
  server->handle("/block", [&](const http::ServerRequest&) {
    std::unique_lock lock(mu);
    entered++;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return release; });
    returned++;
    cv.notify_all();
    return http::ServerResponse::text(200, "too late");
  });
  start();

  std::vector<std::future<Result<http::Response>>> blocked;
  for (int i = 0; i < kBlocked; i++)
    blocked.push_back(std::async(std::launch::async,
                                 [&] { return http::newClient({.timeout = 20s})->send({.url = base + "/block"}); }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered == kBlocked; }));
  }

  auto shut = server->shutdown(0ms);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().message(), "context deadline exceeded");
  auto served = serving.get();
  EXPECT_TRUE(served) << served.error().message();

  // Destroying the server cuts every connection, then waits for handlers.
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  for (auto& f : blocked) {
    auto r = f.get();
    EXPECT_FALSE(r) << "a cut request got " << describe(r);
  }
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  destroyed.get();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return returned == kBlocked; }));
}

// Forgejo gone while requests keep coming: every acknowledgement that
// cannot be posted is logged, routing goes on, and no thread is left behind.
TEST(DispatcherConcurrencyOutage, ForgejoDownCostsNoThreads) {
  FakeServer forgejo;
  forgejo.allowUnmatched();  // it only counts the comments it is sent
  const std::string url = forgejo.url();
  forgejo.stop();
  fakes::FakeSlot slot("slot-a");
  fakes::LogCapture log;
  DispatcherOptions opts;
  opts.logger = &log.logger();
  auto d = NewDispatcher("o/r", "", "", "", {{"slot-a", slot.url(), "", ""}},
                         std::make_shared<HTTPCommenter>(url, "t", http::newClient({.timeout = 2s})), "", opts);
  d->dispatchIssue("first", {.Event = "issue_comment", .Repo = "o/r", .Issue = 1});
  log.take();
  const int threads = testing::threadCount();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; t++)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; i++)
        d->dispatchIssue("again", {.Event = "issue_comment", .Repo = "o/r", .Issue = 1 + (i % 2) * (t + 1)});
    });
  for (auto& s : senders) s.join();
  d->waitTasks();
  EXPECT_LE(testing::threadCount(), threads);
  int failed = 0;
  for (const auto& l : log.take())
    if (l.find("comment failed: Post \"" + url) != std::string::npos &&
        l.find("connection refused") != std::string::npos)
      failed++;
  EXPECT_EQ(failed, 100);
  forgejo.start();
  d->dispatchIssue("back", {.Event = "issue_comment", .Repo = "o/r", .Issue = 1});
  EXPECT_EQ(forgejo.requests().size(), 1u);
}

// p-th percentile of the samples (0 < p < 100).
std::chrono::nanoseconds percentile(std::vector<std::chrono::nanoseconds> v, double p) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Seven slots whose hosts took the connection and went away, one healthy
// slot sorted last: routing waits one client time-out for all seven at once,
// while the API answers at once throughout; the slots that did not answer
// are then left alone, so the next request goes straight to a slot that
// came back and said so.
TEST(DispatcherConcurrencyHung, ApiAnswersWhileRoutingWaitsOnHungSlots) {
  std::vector<std::unique_ptr<fakes::FakeSlot>> fakes;
  std::vector<SlotConfig> configs;
  for (int i = 1; i <= 8; i++) {
    std::string name = fmt::format("slot-{}", i);
    fakes.push_back(std::make_unique<fakes::FakeSlot>(name));
    if (i < 8) fakes.back()->setHang(true);
    configs.push_back({name, fakes.back()->url(), "", ""});
  }
  fakes::FakeSlot& healthy = *fakes[7];
  fakes::FakeSlot& revived = *fakes[2];
  fakes::LogCapture log;
  DispatcherOptions opts;
  opts.logger = &log.logger();  // the client: the service's own, with its 5 s time-out
  auto d = NewDispatcher("o/r", "http://127.0.0.1:18081", "", "", configs,
                         std::make_shared<fakes::FakeCommenter>(std::make_shared<fakes::CommentLog>(), "default"), "",
                         std::move(opts));
  auto made = http::newServer();
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<http::Server> server = std::move(*made);
  d->registerRoutes(*server);
  ASSERT_TRUE(server->bind("127.0.0.1", 0));
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  auto serving = std::async(std::launch::async, [&] { return server->serve(); });

  auto c = http::newClient({.timeout = 30s});
  auto wakeup = [&](std::int64_t issue) {
    return c->send(
        {.method = "POST", .url = base + "/wakeup", .body = issueComment("o/r", issue, "alice", "/claude go")});
  };
  // How long until `slot` has received `n` deliveries, from `t0`.
  auto reached = [](fakes::FakeSlot& slot, std::size_t n, std::chrono::steady_clock::time_point t0) {
    while (slot.wakeups().size() < n && std::chrono::steady_clock::now() - t0 < 20s) std::this_thread::sleep_for(1ms);
    return std::chrono::steady_clock::now() - t0;
  };

  struct Probe {
    std::string method, path, body;
    int status;
    std::vector<std::chrono::nanoseconds> took;
  };
  std::vector<Probe> probes = {{"GET", "/healthz", "", 200, {}},
                               {"GET", "/slots", "", 200, {}},
                               {"GET", "/queue", "", 200, {}},
                               {"POST", "/slot/free", R"({"slot":"no-such-slot"})", 404, {}}};
  // One poller asks each in turn, every 5 ms, over a connection it keeps.
  std::atomic<bool> routing{true};
  Problems problems;
  std::thread poller([&] {
    auto pc = http::newClient({.timeout = 10s});
    while (routing) {
      for (Probe& p : probes) {
        auto t = std::chrono::steady_clock::now();
        auto r = pc->send({.method = p.method, .url = base + p.path, .body = p.body});
        p.took.push_back(std::chrono::steady_clock::now() - t);
        expectAnswer(problems, p.method + " " + p.path, r, p.status);
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  auto t0 = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return wakeup(1); });
  auto firstTook = reached(healthy, 1, t0);
  expectAnswer(problems, "wakeup #1", first.get(), 200, "");
  routing = false;
  poller.join();
  EXPECT_LT(firstTook, 6s) << "the healthy slot was reached after " << firstTook / 1ms << " ms";
  // Waiting behind routing would take seconds: the bound only tells the two
  // apart, with room for a loaded machine (the figures are the bench's).
  constexpr auto kBound = 100ms;
  for (const Probe& p : probes) {
    EXPECT_GE(p.took.size(), 20u) << p.path;
    auto p99 = percentile(p.took, 99);
    EXPECT_LT(p99, kBound) << p.method << " " << p.path << " p99 " << p99 / 1us << " us over " << p.took.size();
  }
  EXPECT_EQ(d->slotsSnapshot().at("slot-8").AssignedIssue, 1);

  // One hung slot comes back and says it is free; the others, still in
  // their back-off period, are not called at all.
  revived.setHang(false);
  std::vector<int> calls;
  for (auto& f : fakes) calls.push_back(f->healthzCalls());
  EXPECT_TRUE(c->send({.method = "POST", .url = base + "/slot/free", .body = R"({"slot":"slot-3"})"}));
  t0 = std::chrono::steady_clock::now();
  auto second = std::async(std::launch::async, [&] { return wakeup(2); });
  auto secondTook = reached(revived, 1, t0);
  expectAnswer(problems, "wakeup #2", second.get(), 200, "");
  EXPECT_LT(secondTook, 1s) << "the revived slot was reached after " << secondTook / 1ms << " ms";
  EXPECT_EQ(d->slotsSnapshot().at("slot-3").AssignedIssue, 2);
  for (int i : {0, 1, 3, 4, 5, 6})
    EXPECT_EQ(fakes[i]->healthzCalls(), calls[i]) << "slot-" << i + 1 << " was called in its back-off period";
  for (const auto& p : problems.take()) ADD_FAILURE() << p;

  (void)server->shutdown(10s);
  (void)serving.get();
  d->waitTasks();
}

}  // namespace
}  // namespace brask::dispatcher
