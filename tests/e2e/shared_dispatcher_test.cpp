// Several `brask dispatcher run --database-url` processes on one real
// PostgreSQL: an event taken by any of them is routed once by the leader;
// the lead passes on at a stop, a kill and a pause; a leader woken after its
// lease ran out changes nothing; a database that is down is answered 503;
// a state file seeds an empty database once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/http.h"
#include "fakes/fake_server.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/service_peers.h"

namespace brask::testing {
namespace {

using fakes::FakeAnswer;
using fakes::FakeRequest;
using fakes::FakeServer;
using clock_type = std::chrono::steady_clock;

// Slots that say who they are and take every message; the forge takes every
// comment; the relay every registration.
struct Peers {
  FakeServer relay;
  FakeServer forge;
  std::vector<std::unique_ptr<FakeServer>> slots;

  explicit Peers(int n) {
    // A replica that never leads never registers.
    relay.offer("*", "/register", [](const FakeRequest&) { return FakeAnswer::text(200, ""); });
    forge.setDefault(FakeAnswer::json(201, "{}"));
    for (int i = 1; i <= n; ++i) {
      auto s = std::make_unique<FakeServer>();
      // Not every test routes to every slot.
      s->offer("GET", "/healthz", [i](const FakeRequest&) {
        return FakeAnswer::json(200, R"({"slot":"slot-)" + std::to_string(i) + R"("})");
      });
      s->offer("POST", "/wakeup", [](const FakeRequest&) { return FakeAnswer::text(200, ""); });
      slots.push_back(std::move(s));
    }
  }
  std::size_t dispatches() const {
    std::size_t n = 0;
    for (const auto& s : slots)
      for (const auto& r : s->requests("POST", "/wakeup"))
        if (nlohmann::json::parse(r.body).value("event", "") == "dispatch") ++n;
    return n;
  }
  std::size_t forgeComments() const {
    std::size_t n = 0;
    for (const auto& r : forge.requests())
      if (r.method == "POST" && r.path.ends_with("/comments")) ++n;
    return n;
  }
};

// One replica of the shared dispatcher.
class Replica {
 public:
  Replica(const Peers& peers, const std::string& dbURL, std::string stateFile = "") : port_(freePort()) {
    home_ = makeTempDir("brask-e2e-shared");
    ProcessOptions o;
    o.env = baseEnv(home_);
    o.env["BRASK_DATABASE_URL"] = dbURL;
    o.cwd = home_;
    std::vector<std::string> argv{BRASK_BINARY,      "dispatcher",          "run",
                                  "--repo",          "tenvik/brask",        "--relay",
                                  peers.relay.url(), "--self-url",          "http://shared.invalid:18081",
                                  "--port",          std::to_string(port_), "--forgejo-url",
                                  peers.forge.url(), "--forgejo-token",     "forge-secret",
                                  "--state-file",    std::move(stateFile)};
    for (std::size_t i = 0; i < peers.slots.size(); ++i) {
      argv.push_back("--slot");
      argv.push_back("slot-" + std::to_string(i + 1) + "=" + peers.slots[i]->url());
    }
    proc_ = std::make_unique<BackgroundProcess>(argv, o);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  BackgroundProcess& proc() { return *proc_; }
  std::string log() const { return proc_->err(); }
  bool serving() const { return proc_->waitForErr("dispatcher: listening on :", 20); }
  bool leads(int seconds) const { return proc_->waitForErr("dispatcher: leading (epoch ", seconds); }

  http::Response post(const std::string& path, const std::string& body) const {
    http::Request req;
    req.method = "POST";
    req.url = url() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    auto r = http::newClient({std::chrono::seconds(10)})->send(req);
    return r ? *r : http::Response{};
  }
  http::Response get(const std::string& path) const {
    http::Request req;
    req.url = url() + path;
    auto r = http::newClient({std::chrono::seconds(10)})->send(req);
    return r ? *r : http::Response{};
  }
  nlohmann::json slots() const {
    auto r = get("/slots");
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
  }

 private:
  int port_;
  std::string home_;
  std::unique_ptr<BackgroundProcess> proc_;
};

std::string comment(int issue, const std::string& text) {
  return nlohmann::json{{"event", "issue_comment"}, {"repo", "tenvik/brask"}, {"issue", issue}, {"title", "t"},
                        {"user", "alice"},          {"comment", text}}
      .dump();
}

// Waits up to `limit` for `ok`.
template <typename F>
bool eventually(F ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = clock_type::now() + limit;
  while (clock_type::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// Starts two replicas, the first one leading; returns them.
std::pair<std::unique_ptr<Replica>, std::unique_ptr<Replica>> pair(const Peers& peers, const std::string& db) {
  auto a = std::make_unique<Replica>(peers, db);
  EXPECT_TRUE(a->serving()) << a->log();
  EXPECT_TRUE(a->leads(10)) << a->log();
  auto b = std::make_unique<Replica>(peers, db);
  EXPECT_TRUE(b->serving()) << b->log();
  return {std::move(a), std::move(b)};
}

TEST(SharedDispatcherPostgres, EitherReplicaTakesEventsTheLeaderRoutesOnce) {
  BRASK_POSTGRES_URL(db);
  Peers peers(2);
  auto [a, b] = pair(peers, db);
  EXPECT_EQ(b->log().find("dispatcher: leading"), std::string::npos);

  // The follower stores it; the leader routes it, once, with its comment.
  EXPECT_EQ(b->post("/wakeup", comment(42, "/claude fix it")).status, 200);
  ASSERT_TRUE(eventually([&] { return peers.dispatches() == 1 && peers.forgeComments() == 1; })) << a->log();
  EXPECT_EQ(peers.forge.requests()[0].path, "/api/v1/repos/tenvik/brask/issues/42/comments");
  // Either replica lists the slot table as committed.
  for (auto* r : {a.get(), b.get()}) {
    auto listing = r->slots();
    int busy = 0;
    for (auto& [name, s] : listing["slots"].items()) busy += s["status"] == "busy" ? 1 : 0;
    EXPECT_EQ(busy, 1) << listing.dump();
  }
  // The shared URL is registered by the leader alone.
  ASSERT_TRUE(eventually([&] { return peers.relay.requests("POST", "/register").size() == 1; }));
  EXPECT_NE(peers.relay.requests("POST", "/register")[0].body.find("http://shared.invalid:18081/wakeup"),
            std::string::npos);

  // Slot reports go through either replica too; a wrong one is refused there.
  std::string taken = peers.slots[0]->requests("POST", "/wakeup").empty() ? "slot-2" : "slot-1";
  EXPECT_EQ(b->post("/slot/free", R"({"slot":"slot-9"})").status, 404);
  EXPECT_EQ(b->post("/slot/free", R"({"slot":")" + taken + R"("})").status, 200);
  EXPECT_TRUE(eventually([&] { return a->slots()["slots"][taken]["status"] == "free"; }));
  EXPECT_EQ(a->post("/slot/opened-pr", R"({"slot":")" + taken + R"(","pr":7})").status, 200);
  EXPECT_TRUE(eventually([&] { return b->slots()["slots"][taken]["opened_pr"] == 7; }));
  EXPECT_EQ(b->get("/readyz").status, 200);
  EXPECT_EQ(b->post("/wakeup", "{nope").status, 400);

  // A stop hands the lead over at once; the next event is routed by the
  // other replica, and the shared URL stays registered.
  auto stopped = clock_type::now();
  a->proc().signal(SIGTERM);
  ASSERT_TRUE(b->leads(5)) << b->log();
  auto takeover = clock_type::now() - stopped;
  EXPECT_LT(takeover, std::chrono::seconds(2));
  EXPECT_EQ(a->proc().wait(15).exitCode, 0);
  EXPECT_NE(a->log().find("dispatcher: gave up the lead (epoch "), std::string::npos) << a->log();
  EXPECT_EQ(b->post("/wakeup", comment(43, "/claude next")).status, 200);
  EXPECT_TRUE(eventually([&] { return peers.dispatches() == 2 && peers.forgeComments() == 2; })) << b->log();
  EXPECT_TRUE(peers.relay.requests("DELETE", "/register").empty());
  EXPECT_EQ(a->log().find("forge-secret"), std::string::npos);
}

TEST(SharedDispatcherPostgres, AKilledLeaderIsReplacedWhenItsLeaseRunsOut) {
  BRASK_POSTGRES_URL(db);
  Peers peers(1);
  auto [a, b] = pair(peers, db);
  auto killed = clock_type::now();
  a->proc().signal(SIGKILL);
  // Events taken meanwhile wait in the database.
  EXPECT_EQ(b->post("/wakeup", comment(5, "/claude after the crash")).status, 200);
  ASSERT_TRUE(b->leads(20)) << b->log();
  EXPECT_LT(clock_type::now() - killed, std::chrono::seconds(19));
  EXPECT_TRUE(eventually([&] { return peers.dispatches() == 1 && peers.forgeComments() == 1; })) << b->log();
}

// The leader is paused while a slot takes its message and stays paused past
// its lease: the other leads, redoes the event (the slot hears it twice, at
// most once per lost leader) and commits it; the old leader, woken, commits
// nothing and comments nothing.
TEST(SharedDispatcherPostgres, APausedLeaderChangesNothingWhenItWakes) {
  BRASK_POSTGRES_URL(db);
  Peers peers(1);
  Gate gate;
  std::atomic<int> calls = 0;
  auto held = gate.handler();
  peers.slots[0]->on("POST", "/wakeup", [&](const FakeRequest& r) {
    // The first message is held until the test lets it go.
    if (calls++ == 0) return held(r);
    return FakeAnswer::text(200, "");
  });
  auto [a, b] = pair(peers, db);
  EXPECT_EQ(a->post("/wakeup", comment(9, "/claude pause test")).status, 200);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  a->proc().signal(SIGSTOP);
  ASSERT_TRUE(b->leads(25)) << b->log();
  ASSERT_TRUE(eventually([&] { return peers.forgeComments() == 1; }, std::chrono::seconds(20))) << b->log();
  auto listing = b->slots();
  EXPECT_EQ(listing["slots"]["slot-1"]["status"], "busy");
  EXPECT_EQ(listing["slots"]["slot-1"]["assigned_issue"], 9);

  gate.open();
  a->proc().signal(SIGCONT);
  EXPECT_TRUE(a->proc().waitForErr("dispatcher: lost the lead (epoch ", 15)) << a->log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(peers.forgeComments(), 1u);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(b->slots(), listing);
  // A free slot reported now is seen as free: nothing of the old leader's
  // lands after it.
  EXPECT_EQ(a->post("/slot/free", R"({"slot":"slot-1"})").status, 200);
  EXPECT_TRUE(eventually([&] { return b->slots()["slots"]["slot-1"]["status"] == "free"; }));
}

// A database of the test's own, stopped and started again.
TEST(SharedDispatcherPostgres, ADatabaseOutageIsAnswered503AndEventsFlowAfter) {
  if (postgresBin().empty()) GTEST_SKIP() << "PostgreSQL's server programs are not installed";
  PostgresServer pg(makeTempDir("brask-pg-outage"));
  ASSERT_EQ(pg.create(), "");
  Peers peers(1);
  auto [a, b] = pair(peers, pg.url());
  ASSERT_EQ(pg.stop(), "");

  // Never a 200 for an event that was not stored.
  for (int i = 0; i < 3; ++i) {
    for (auto* r : {a.get(), b.get()}) {
      auto resp = r->post("/wakeup", comment(100 + i, "/claude during the outage"));
      EXPECT_EQ(resp.status, 503) << resp.body;
    }
  }
  EXPECT_EQ(b->get("/readyz").status, 503);
  EXPECT_EQ(b->get("/slots").status, 503);
  ASSERT_EQ(pg.start(), "");
  EXPECT_TRUE(eventually([&] { return b->get("/readyz").status == 200; }));
  EXPECT_EQ(b->post("/wakeup", comment(200, "/claude after the outage")).status, 200);
  EXPECT_TRUE(eventually([&] { return peers.dispatches() == 1; }, std::chrono::seconds(25))) << a->log() << b->log();
  EXPECT_EQ(peers.forgeComments(), 1u);
}

TEST(SharedDispatcherPostgres, AStateFileSeedsAnEmptyDatabaseOnce) {
  BRASK_POSTGRES_URL(db);
  Peers peers(2);
  std::string dir = makeTempDir("brask-e2e-seed");
  auto write = [&](const std::string& name, const std::string& status) {
    std::ofstream(dir + "/" + name) << R"({"slots":{"slot-1":{"status":")" << status
                                    << R"(","assigned_issue":7,"assigned_repo":"tenvik/brask",)"
                                    << R"("assigned_at":"2026-01-02T03:04:05Z","opened_pr":0}},"queue":null})";
  };
  write("first.json", "busy");
  write("second.json", "free");
  Replica a(peers, db, dir + "/first.json");
  ASSERT_TRUE(a.serving()) << a.log();
  EXPECT_NE(a.log().find("dispatcher: seeded the shared record from " + dir + "/first.json"), std::string::npos);
  Replica b(peers, db, dir + "/second.json");
  ASSERT_TRUE(b.serving()) << b.log();
  EXPECT_EQ(b.log().find("dispatcher: seeded"), std::string::npos);
  auto listing = b.slots();
  EXPECT_EQ(listing["slots"]["slot-1"]["status"], "busy") << listing.dump();
  EXPECT_EQ(listing["slots"]["slot-1"]["assigned_issue"], 7);
  EXPECT_EQ(listing["slots"]["slot-2"]["status"], "free");
}

}  // namespace
}  // namespace brask::testing
