// `brask dispatcher run` as a real process: start-up with flags, relay
// registration, a "/claude" comment routed to a slot with its
// acknowledgement on an HTTPS forge, SIGTERM with deregistration, and the
// start-up failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "fakes/fake_matrix.h"
#include "fakes/fake_server.h"
#include "fakes/test_ca.h"
#include "support/process.h"

namespace brask::testing {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;

ProcessResult brask(std::vector<std::string> args, std::map<std::string, std::string> extraEnv = {}) {
  std::string home = makeTempDir("brask-e2e-home");
  args.insert(args.begin(), BRASK_BINARY);
  ProcessOptions o;
  o.env = baseEnv(home);
  for (auto& [k, v] : extraEnv) o.env[k] = v;
  o.cwd = home;
  return runProcess(args, o);
}

TEST(DispatcherBinary, StartUpFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "at least one --slot is required"},
      {{"--slot", "slot-1"}, "invalid --slot \"slot-1\": expected name=URL"},
      {{"--slot", "a=http://x", "--slot-token", "slot-9=x"}, "--slot-token \"slot-9\": no --slot named \"slot-9\""},
      {{"--slot", "a=http://x", "--slot-token", "a"}, "invalid --slot-token \"\": expected name=token"},
      {{"--slot", "a=http://x", "--slot-matrix-room", "b=!r:x"},
       "--slot-matrix-room \"b=!r:x\": no --slot named \"b\""},
      {{"--slot", "a=http://x", "--forgejo-token", "t", "--self-url", "http://h", "--matrix-room-routing", "Bound"},
       "invalid --matrix-room-routing \"Bound\": expected any or bound"},
      {{"--slot", "a=http://x", "--forgejo-url", "https://forge.invalid"},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or FORGEJO_TOKEN, "
       "or configure tea)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"dispatcher", "run", "--state-file", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = brask(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(DispatcherBinary, RelayRefusalEndsStartUp) {
  FakeServer relay;
  relay.on("POST", "/register", FakeAnswer::text(500, "boom\n"));
  auto r = brask({"dispatcher", "run", "--state-file", "", "--slot", "a=http://127.0.0.1:1", "--forgejo-token", "t",
                  "--self-url", "http://127.0.0.1:9", "--relay", relay.url()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: registering with relay: "), std::string::npos) << r.err;
}

// One request end to end, and a clean stop.
TEST(DispatcherBinary, RoutesACommentAndDeregistersOnSigterm) {
  FakeServer relay;
  relay.on("*", "/register", FakeAnswer::text(200, ""));
  FakeServer slot;
  slot.on("GET", "/healthz", FakeAnswer::json(200, R"({"slot":"slot-1"})"));
  slot.on("POST", "/wakeup", FakeAnswer::text(200, ""));
  FakeServer forge(FakeServer::Scheme::https);
  forge.on("POST", "/api/v1/repos/tenvik/brask/issues/42/comments", FakeAnswer::json(201, "{}"));

  std::string home = makeTempDir("brask-e2e-disp");
  int port = freePort();
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  ProcessOptions o;
  o.env = baseEnv(home);
  o.env["SSL_CERT_FILE"] = fakes::TestCA::shared().caFile();
  o.cwd = home;
  BackgroundProcess d(
      {BRASK_BINARY, "dispatcher", "run", "--repo", "tenvik/brask", "--relay", relay.url(), "--self-url", self,
       "--port", std::to_string(port), "--slot", "slot-1=" + slot.url(), "--forgejo-url", forge.url(),
       "--forgejo-token", "forge-secret", "--state-file", home + "/state.json"},
      o);
  ASSERT_TRUE(d.waitForErr("dispatcher: listening on :" + std::to_string(port))) << d.err();

  auto reg = relay.requests("POST", "/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].body, R"({"repo":"tenvik/brask","url":")" + self + R"(/wakeup"})");
  EXPECT_NE(d.err().find("dispatcher: registered wildcard with relay relay=" + relay.url() +
                         " repo=tenvik/brask url=" + self + "/wakeup"),
            std::string::npos);

  auto client = http::newClient({std::chrono::seconds(10)});
  http::Request ev;
  ev.method = "POST";
  ev.url = self + "/wakeup";
  ev.headers = {{"Content-Type", "application/json"}};
  ev.body = R"({"event":"issue_comment","repo":"tenvik/brask","issue":42,"title":"Flaky",)"
            R"("user":"alice","comment":"/claude fix the flaky test"})";
  auto resp = client->send(ev);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);

  auto woken = slot.requests("POST", "/wakeup");
  ASSERT_EQ(woken.size(), 1u);
  auto msg = nlohmann::json::parse(woken[0].body);
  EXPECT_EQ(msg["event"], "dispatch");
  EXPECT_EQ(msg["intent"], "fix the flaky test");
  EXPECT_EQ(msg["dispatcher_url"], self);

  auto comments = forge.requests("POST", "/api/v1/repos/tenvik/brask/issues/42/comments");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].header("Authorization"), "token forge-secret");
  EXPECT_EQ(nlohmann::json::parse(comments[0].body)["body"],
            "Picked up by **slot-1** — I'll get started on: fix the flaky test");

  http::Request slots;
  slots.url = self + "/slots";
  auto listing = client->send(slots);
  ASSERT_TRUE(listing);
  EXPECT_EQ(nlohmann::json::parse(listing->body)["slots"]["slot-1"]["status"], "busy");

  d.signal(SIGTERM);
  auto end = d.wait(15);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_NE(end.err.find("dispatcher: shutting down..."), std::string::npos);
  auto dereg = relay.requests("DELETE", "/register");
  ASSERT_EQ(dereg.size(), 1u);
  EXPECT_EQ(dereg[0].body, reg[0].body);
  // Nothing of the token reaches the log.
  EXPECT_EQ(end.err.find("forge-secret"), std::string::npos);
}

TEST(DispatcherBinary, NoRelayNeverCallsTheRelay) {
  FakeServer relay;
  std::string home = makeTempDir("brask-e2e-disp");
  int port = freePort();
  ProcessOptions o;
  o.env = baseEnv(home);
  o.cwd = home;
  BackgroundProcess d(
      {BRASK_BINARY, "dispatcher", "run", "--no-relay", "--relay", relay.url(), "--self-url", "http://127.0.0.1:9",
       "--port", std::to_string(port), "--slot", "a=http://127.0.0.1:1", "--forgejo-token", "t", "--state-file", ""},
      o);
  ASSERT_TRUE(d.waitForErr("dispatcher: listening on :")) << d.err();
  EXPECT_NE(d.err().find("dispatcher: --no-relay set — skipping relay registration; Forgejo events disabled"),
            std::string::npos);
  d.signal(SIGINT);
  auto end = d.wait(15);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_TRUE(relay.requests().empty());
}

TEST(DispatcherBinary, PortInUseEndsTheCommand) {
  FakeServer holder;  // occupies a port
  std::string home = makeTempDir("brask-e2e-disp");
  ProcessOptions o;
  o.env = baseEnv(home);
  o.cwd = home;
  BackgroundProcess d(
      {BRASK_BINARY, "dispatcher", "run", "--no-relay", "--self-url", "http://127.0.0.1:9", "--port",
       std::to_string(holder.port()), "--slot", "a=http://127.0.0.1:1", "--forgejo-token", "t", "--state-file", ""},
      o);
  auto end = d.wait(15);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_NE(end.err.find("address already in use"), std::string::npos) << end.err;
}

TEST(DispatcherBinary, BroadcastPrintsCounts) {
  FakeServer slotA, slotB;
  for (auto* s : {&slotA, &slotB}) s->on("POST", "/wakeup", FakeAnswer::text(200, ""));
  std::string home = makeTempDir("brask-e2e-disp");
  int port = freePort();
  ProcessOptions o;
  o.env = baseEnv(home);
  o.cwd = home;
  BackgroundProcess d({BRASK_BINARY, "dispatcher", "run", "--no-relay", "--self-url", "http://127.0.0.1:9", "--port",
                       std::to_string(port), "--slot", "a=" + slotA.url(), "--slot", "b=" + slotB.url(),
                       "--forgejo-token", "t", "--state-file", ""},
                      o);
  ASSERT_TRUE(d.waitForErr("dispatcher: listening on :")) << d.err();
  auto r = brask({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port), "--message", "restart"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"failed\":0,\"sent\":2}\n");
  ASSERT_EQ(slotA.requests("POST", "/wakeup").size(), 1u);
  EXPECT_EQ(slotA.requests("POST", "/wakeup")[0].body, R"({"event":"broadcast","message":"restart"})");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(15).exitCode, 0);

  auto down = brask({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(freePort())});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_NE(down.err.find("Error: posting to dispatcher: Post \"http://127.0.0.1:"), std::string::npos) << down.err;
}

// --matrix-allow-sender: chat requests and invitations from anyone else
// are left alone.
TEST(DispatcherBinary, MatrixAllowSenderLimitsWhoStartsWork) {
  FakeServer slot;
  slot.on("GET", "/healthz", FakeAnswer::json(200, R"({"slot":"slot-1"})"));
  slot.on("POST", "/wakeup", FakeAnswer::text(200, ""));
  fakes::FakeMatrix hs("sync-tok", "@dispatcher:x");
  const std::string evesInvite =
      R"({"next_batch":"s1","rooms":{"invite":{"!eve:x":{"invite_state":{"events":[{"type":"m.room.member",)"
      R"("state_key":"@dispatcher:x","sender":"@eve:x","content":{"membership":"invite"}}]}}}}})";
  hs.pushSync(200, evesInvite);
  hs.pushSync(
      200, fakes::syncBody(
               "s2", {{"!ops:x",
                       {fakes::textEvent("@eve:x", "!claude wipe it"), fakes::textEvent("@op:x", "!claude deploy")}}}));

  std::string home = makeTempDir("brask-e2e-disp");
  int port = freePort();
  ProcessOptions o;
  o.env = baseEnv(home);
  o.cwd = home;
  BackgroundProcess d({BRASK_BINARY,
                       "dispatcher",
                       "run",
                       "--no-relay",
                       "--self-url",
                       "http://127.0.0.1:9",
                       "--port",
                       std::to_string(port),
                       "--slot",
                       "slot-1=" + slot.url(),
                       "--forgejo-token",
                       "t",
                       "--state-file",
                       "",
                       "--matrix-sync-token",
                       "sync-tok",
                       "--matrix-homeserver",
                       hs.url(),
                       "--matrix-allow-sender",
                       "@op:x"},
                      o);
  ASSERT_TRUE(d.waitForErr("dispatcher: matrix_message room=!ops:x user=@op:x")) << d.err();
  ASSERT_TRUE(slot.waitForRequests(2));  // identity check and dispatch
  auto woken = slot.requests("POST", "/wakeup");
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(woken[0].body)["intent"], "deploy");
  EXPECT_TRUE(hs.requestsTo("/_matrix/client/v3/join/").empty());
  EXPECT_NE(d.err().find("matrix sync: ignoring pending invite to !eve:x from unlisted sender @eve:x"),
            std::string::npos)
      << d.err();
  EXPECT_NE(d.err().find("matrix sync: dropping message from unlisted sender @eve:x"), std::string::npos) << d.err();
  EXPECT_EQ(d.err().find("wipe it"), std::string::npos) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(15).exitCode, 0);
}

}  // namespace
}  // namespace brask::testing
