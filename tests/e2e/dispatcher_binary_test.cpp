// `brask dispatcher run` as a real process: start-up with flags, relay
// registration, a "/claude" comment routed to a slot with its
// acknowledgement on an HTTPS forge, SIGTERM with deregistration, and the
// start-up failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "core/http.h"
#include "dispatcher/state.h"
#include "fakes/fake_matrix.h"
#include "fakes/fake_server.h"
#include "fakes/test_ca.h"
#include "support/process.h"

namespace brask::testing {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;

// Runs a command that ends by itself and collects its output. Entries of extraEnv are set after
// the base environment and so replace entries of the same name. A dispatcher that has to keep
// running is started as a BackgroundProcess instead.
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
  // Each case holds the flags added to a common command line and the exact message expected. Cases
  // about the Matrix settings that are checked with a Forgejo token and a self URL pass both, so
  // that a missing one cannot be the error reported. For a slot token without "=", the message
  // shows an empty string and not the text given.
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
      // Secrets named by a file that is not there.
      {{"--slot", "a=http://x", "--api-token-file", "/nonexistent/api-token"},
       "reading --api-token-file /nonexistent/api-token: open /nonexistent/api-token: no such file or directory"},
      {{"--slot", "a=http://x", "--forgejo-token", "@/nonexistent/forgejo"},
       "--forgejo-token: reading /nonexistent/forgejo: open /nonexistent/forgejo: no such file or directory"},
      {{"--slot", "a=http://x", "--slot-token", "a=@/nonexistent/slot"},
       "--slot-token a: reading /nonexistent/slot: open /nonexistent/slot: no such file or directory"},
      {{"--slot", "a=http://x", "--forgejo-token", "t", "--self-url", "http://h", "--matrix-bot-token",
        "@/nonexistent/bot"},
       "--matrix-bot-token: reading /nonexistent/bot: open /nonexistent/bot: no such file or directory"},
      {{"--slot", "a=http://x", "--forgejo-token", "t", "--self-url", "http://h", "--matrix-sync-token",
        "@/nonexistent/sync"},
       "--matrix-sync-token: reading /nonexistent/sync: open /nonexistent/sync: no such file or directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"dispatcher", "run", "--state-file", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = brask(args);
    EXPECT_EQ(r.exitCode, 1);
    // The message must stand right after "Error: " and again as the last line. What is printed
    // between the two copies is not compared.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(DispatcherBinary, RelayRefusalEndsStartUp) {
  FakeServer relay;
  // No slot needs to run for this test: the failure reported must be the relay's refusal. Only the
  // start of the message is compared below.
  relay.on("POST", "/register", FakeAnswer::text(500, "boom\n"));
  auto r = brask({"dispatcher", "run", "--state-file", "", "--slot", "a=http://127.0.0.1:1", "--forgejo-token", "t",
                  "--self-url", "http://127.0.0.1:9", "--relay", relay.url()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: registering with relay: "), std::string::npos) << r.err;
}

// One request end to end, and a clean stop.
TEST(DispatcherBinary, RoutesACommentAndDeregistersOnSigterm) {
  FakeServer relay;
  // Any method is accepted, since the dispatcher is expected to POST here at the start and to
  // DELETE here at the end.
  relay.on("*", "/register", FakeAnswer::text(200, ""));
  FakeServer slot;
  // The name in the answer matches the one given with --slot below, as the slot's identity is
  // checked against it.
  slot.on("GET", "/healthz", FakeAnswer::json(200, R"({"slot":"slot-1"})"));
  slot.on("POST", "/wakeup", FakeAnswer::text(200, ""));
  FakeServer forge(FakeServer::Scheme::https);
  forge.on("POST", "/api/v1/repos/tenvik/brask/issues/42/comments", FakeAnswer::json(201, "{}"));

  std::string home = makeTempDir("brask-e2e-disp");
  // The port is picked before the start because it goes into both --port and --self-url, and the
  // test needs it to reach the process.
  int port = freePort();
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  ProcessOptions o;
  o.env = baseEnv(home);
  // The forge's certificate comes from the test's own authority. Without this variable the
  // dispatcher would not accept it, and the acknowledgement could not be posted.
  o.env["SSL_CERT_FILE"] = fakes::TestCA::shared().caFile();
  o.cwd = home;
  BackgroundProcess d(
      {BRASK_BINARY, "dispatcher", "run", "--repo", "tenvik/brask", "--relay", relay.url(), "--self-url", self,
       "--port", std::to_string(port), "--slot", "slot-1=" + slot.url(), "--forgejo-url", forge.url(),
       "--forgejo-token", "forge-secret", "--state-file", home + "/state.json"},
      o);
  ASSERT_TRUE(d.waitForErr("dispatcher: listening on :" + std::to_string(port))) << d.err();

  // Read without waiting, so this relies on the registration being finished before the "listening"
  // line is logged.
  auto reg = relay.requests("POST", "/register");
  ASSERT_EQ(reg.size(), 1u);
  // The body is compared as text, so key order and the lack of blanks count too. The relay is
  // given the full /wakeup address, not just the self URL.
  EXPECT_EQ(reg[0].body, R"({"repo":"tenvik/brask","url":")" + self + R"(/wakeup"})");
  EXPECT_NE(d.err().find("dispatcher: registered wildcard with relay relay=" + relay.url() +
                         " repo=tenvik/brask url=" + self + "/wakeup"),
            std::string::npos);

  auto client = http::newClient({std::chrono::seconds(10)});
  http::Request ev;
  ev.method = "POST";
  ev.url = self + "/wakeup";
  ev.headers = {{"Content-Type", "application/json"}};
  // The two raw strings join into one JSON object. From the comment, "/claude " is the trigger and
  // "fix the flaky test" is what must reach the slot as the intent.
  ev.body = R"({"event":"issue_comment","repo":"tenvik/brask","issue":42,"title":"Flaky",)"
            R"("user":"alice","comment":"/claude fix the flaky test"})";
  auto resp = client->send(ev);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);

  // There is no wait here either: by the time /wakeup has answered 200, the slot must have had its
  // request and the forge its comment. A dispatcher that answered first and delivered later would
  // make these checks fail now and then.
  auto woken = slot.requests("POST", "/wakeup");
  ASSERT_EQ(woken.size(), 1u);
  auto msg = nlohmann::json::parse(woken[0].body);
  EXPECT_EQ(msg["event"], "dispatch");
  EXPECT_EQ(msg["intent"], "fix the flaky test");
  // The slot gets the bare self URL, without the /wakeup path that the relay was given.
  EXPECT_EQ(msg["dispatcher_url"], self);

  auto comments = forge.requests("POST", "/api/v1/repos/tenvik/brask/issues/42/comments");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].header("Authorization"), "token forge-secret");
  EXPECT_EQ(nlohmann::json::parse(comments[0].body)["body"],
            "Picked up by **slot-1** — I'll get started on: fix the flaky test");

  // The method is left at its default, as the listing is only read.
  http::Request slots;
  slots.url = self + "/slots";
  auto listing = client->send(slots);
  ASSERT_TRUE(listing);
  EXPECT_EQ(nlohmann::json::parse(listing->body)["slots"]["slot-1"]["status"], "busy");

  d.signal(SIGTERM);
  auto end = d.wait(15);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_NE(end.err.find("dispatcher: shutting down..."), std::string::npos);
  // Looked up after the process has ended, so the deregistration must have been sent before the
  // exit.
  auto dereg = relay.requests("DELETE", "/register");
  ASSERT_EQ(dereg.size(), 1u);
  // The same repository and address are withdrawn that were registered, byte for byte.
  EXPECT_EQ(dereg[0].body, reg[0].body);
  // Nothing of the token reaches the log.
  EXPECT_EQ(end.err.find("forge-secret"), std::string::npos);
}

TEST(DispatcherBinary, NoRelayNeverCallsTheRelay) {
  // This relay has no answers set up. It is there to record requests, and its address is passed
  // along with --no-relay to show that the flag wins over a configured relay.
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
  // This stop uses SIGINT where the others use SIGTERM. Both must end with status 0.
  d.signal(SIGINT);
  auto end = d.wait(15);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  // Checked after the exit, so it covers a deregistration at shutdown as well as a registration at
  // the start.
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
  // There is no wait for the "listening" line, which cannot come while the port is held. The
  // process has to end without a signal.
  auto end = d.wait(15);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_NE(end.err.find("address already in use"), std::string::npos) << end.err;
}

TEST(DispatcherBinary, BroadcastPrintsCounts) {
  FakeServer slotA, slotB;
  // Only /wakeup is set up on these two slots. The broadcast has to reach them without an identity
  // answer on /healthz.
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
  // The broadcast is a second process with its own home directory, and it finds the running
  // dispatcher through the port flag.
  auto r = brask({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port), "--message", "restart"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"failed\":0,\"sent\":2}\n");
  // The count covers both slots. The body is then looked at for the first one only.
  ASSERT_EQ(slotA.requests("POST", "/wakeup").size(), 1u);
  EXPECT_EQ(slotA.requests("POST", "/wakeup")[0].body, R"({"event":"broadcast","message":"restart"})");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(15).exitCode, 0);

  // The dispatcher is gone and this port has just been picked as free, so the connection is
  // refused. The message is compared up to the port, which differs from run to run.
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
  // The token must equal the --matrix-sync-token below, and the user is the one the invitation is
  // addressed to.
  fakes::FakeMatrix hs("sync-tok", "@dispatcher:x");
  const std::string evesInvite =
      R"({"next_batch":"s1","rooms":{"invite":{"!eve:x":{"invite_state":{"events":[{"type":"m.room.member",)"
      R"("state_key":"@dispatcher:x","sender":"@eve:x","content":{"membership":"invite"}}]}}}}})";
  // The order of the two answers matters. The unlisted sender's invitation and message both come
  // before the listed sender's message, so once that last one is logged, the others have had their
  // turn and the checks for what did not happen mean something.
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
  // The log line alone does not show that the delivery has arrived, so the slot's own record is
  // awaited before it is counted.
  ASSERT_TRUE(slot.waitForRequests(2));  // identity check and dispatch
  auto woken = slot.requests("POST", "/wakeup");
  // One request means the first message, "!claude wipe it", started nothing. The intent below
  // confirms that the one delivered is "deploy".
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(woken[0].body)["intent"], "deploy");
  EXPECT_TRUE(hs.requestsTo("/_matrix/client/v3/join/").empty());
  EXPECT_NE(d.err().find("matrix sync: ignoring pending invite to !eve:x from unlisted sender @eve:x"),
            std::string::npos)
      << d.err();
  EXPECT_NE(d.err().find("matrix sync: dropping message from unlisted sender @eve:x"), std::string::npos) << d.err();
  // The dropped message is logged with its sender but without its text.
  EXPECT_EQ(d.err().find("wipe it"), std::string::npos) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(15).exitCode, 0);
}

// --- crash consistency ---------------------------------------------------------

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, which the crash test takes as "nothing saved yet".
  // An empty file gives an empty string instead and still has to pass the decoder.
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a restarted dispatcher must show of a state file: every slot's status
// and opened pull request, a busy slot's assignment, and the queue in order.
nlohmann::json expectedFrom(const dispatcher::dispatcherState& st) {
  nlohmann::json slots = nlohmann::json::object();
  for (const auto& [name, p] : st.Slots) {
    nlohmann::json v = {{"status", p.Status}, {"opened_pr", p.OpenedPR}};
    // Assignment fields are compared for busy slots only. shownBy applies the same condition, and
    // the two must stay alike or equal states would compare as different.
    if (p.Status == "busy")
      v.update({{"assigned_issue", p.AssignedIssue},
                {"assigned_repo", p.AssignedRepo},
                {"assigned_at", timefmt::formatRFC3339Nano(p.AssignedAt)}});
    slots[name] = v;
  }
  nlohmann::json queue = nlohmann::json::array();
  // Each entry is written out and parsed again so that both sides are nlohmann values. Key order
  // then plays no part, while the order of the queue still does.
  for (const auto& w : st.Queue) queue.push_back(nlohmann::json::parse(json::write(dispatcher::toJSON(w))));
  return {{"slots", slots}, {"queue", queue}};
}

// Brings the dispatcher's answers into the shape that expectedFrom builds. It takes two requests,
// so the state must not change between them, which is why the caller has deliveries refused
// meanwhile.
nlohmann::json shownBy(http::Client& c, const std::string& base) {
  auto slots = c.send({.url = base + "/slots"});
  auto queue = c.send({.url = base + "/queue"});
  // A failed request gives JSON null, which equals no expected object, so the comparison fails
  // instead of passing by accident.
  if (!slots || !queue) return nullptr;
  nlohmann::json out = {{"slots", nlohmann::json::object()}, {"queue", nlohmann::json::parse(queue->body)}};
  // The parsed listing needs a name: items() refers into it, and before C++23 a temporary would be
  // destroyed before the loop body ran.
  const nlohmann::json listing = nlohmann::json::parse(slots->body);
  for (const auto& [name, s] : listing["slots"].items()) {
    // A missing opened_pr counts as 0, the value the saved state holds for a slot without one. The
    // status is read without a default and must be present.
    nlohmann::json v = {{"status", s["status"]}, {"opened_pr", s.value("opened_pr", 0)}};
    if (s["status"] == "busy")
      v.update({{"assigned_issue", s.value("assigned_issue", 0)},
                {"assigned_repo", s.value("assigned_repo", "")},
                {"assigned_at", s["assigned_at"]}});
    out["slots"][name] = v;
  }
  return out;
}

// kill -9 at a random moment of a flood of events, frees, pull-request
// reports and broadcasts, then a restart: the state file always decodes, and
// the restarted dispatcher shows exactly the state the file holds. The suite
// runs a few rounds; bench/crash_state.sh runs 200 (BRASK_CRASH_KILLS) and
// prints the counts.
TEST(DispatcherBinary, KilledAtRandomItRestartsFromASavedState) {
  // Three kills unless the variable says otherwise. atoi turns text that is not a number into 0,
  // which leaves a single start and no kill.
  const char* env = std::getenv("BRASK_CRASH_KILLS");
  const int kills = env != nullptr ? std::atoi(env) : 3;
  // The seed is shown with each failure and in the closing line. It fixes the requests chosen and
  // the delays, but not how threads and processes interleave, so the same seed need not hit the
  // same moment.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // Written by the test and read in the slots' handlers, hence atomic. It is declared before the
  // servers because their handlers hold a reference to it and locals are destroyed in reverse
  // order.
  std::atomic<bool> accept{true};  // whether the slots take deliveries
  std::vector<std::unique_ptr<FakeServer>> slots;
  std::vector<std::string> slotFlags;
  for (int i = 1; i <= 3; i++) {
    auto s = std::make_unique<FakeServer>();
    std::string name = "s-" + std::to_string(i);
    s->on("GET", "/healthz", FakeAnswer::json(200, R"({"slot":")" + name + R"("})"));
    s->on("POST", "/wakeup", [&accept](const fakes::FakeRequest&) {
      return accept ? FakeAnswer::text(200, "") : FakeAnswer::text(503, "busy\n");
    });
    slotFlags.insert(slotFlags.end(), {"--slot", name + "=" + s->url()});
    slots.push_back(std::move(s));
  }
  FakeServer forge;
  // Any request to the forge succeeds, so comments posted during the flood do not fail there.
  forge.setDefault(FakeAnswer::json(201, "{}"));

  std::string home = makeTempDir("brask-e2e-crash");
  const std::string stateFile = home + "/state.json";
  // The port stays the same over all rounds, so each restart has to bind it again after the kill.
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ProcessOptions o;
  o.env = baseEnv(home);
  o.cwd = home;
  std::vector<std::string> argv = {
      BRASK_BINARY,         "dispatcher",    "run",       "--no-relay",      "--self-url", base,           "--port",
      std::to_string(port), "--forgejo-url", forge.url(), "--forgejo-token", "t",          "--state-file", stateFile};
  argv.insert(argv.end(), slotFlags.begin(), slotFlags.end());
  auto client = http::newClient({.timeout = std::chrono::seconds(5)});

  int decoded = 0, restored = 0, noFileYet = 0;
  // There is one start more than there are kills. With 3 kills, rounds 0 to 2 each end in a kill
  // and round 3 only checks what the third one left behind.
  for (int round = 0; round <= kills; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Read before the process starts, since the new dispatcher may write the file itself.
    auto before = readWhole(stateFile);
    std::optional<dispatcher::dispatcherState> saved;
    if (before) {
      auto st = dispatcher::decodeState(*before);
      ASSERT_TRUE(st) << "state file does not decode: " << st.error().message() << "\n" << *before;
      // Decoding alone is not enough: three slots are configured, so a file that decodes to none
      // has lost its content.
      ASSERT_FALSE(st->Slots.empty()) << *before;
      saved = std::move(*st);
    }
    // Restart with deliveries refused, so the start-up drain cannot move
    // the state on before it is looked at.
    accept = false;
    BackgroundProcess d(argv, o);
    ASSERT_TRUE(d.waitForErr("dispatcher: listening on :" + std::to_string(port))) << d.err();
    if (saved) {
      bool drains = !saved->Queue.empty();
      bool anyFree = false;
      for (const auto& [n, p] : saved->Slots) anyFree = anyFree || p.Status != "busy";
      // With a queue and a slot not busy, the dispatcher tries a delivery at start-up and gets a
      // 503. Its log line is awaited so that the state is not read in the middle of that attempt.
      // With an empty queue or all slots busy there is nothing to try, and waiting for the line
      // would fail the test.
      if (drains && anyFree) {
        ASSERT_TRUE(d.waitForErr("dispatcher: queue drain: slot ")) << d.err();
      }
      EXPECT_EQ(shownBy(*client, base), expectedFrom(*saved)) << d.err();
      // Asks the dispatcher a second time and adds 1 on a match. A failed EXPECT above does not
      // end the test, so the count stays meaningful.
      restored += shownBy(*client, base) == expectedFrom(*saved);
    }
    if (round == kills) break;

    // The flood, and a kill somewhere in it.
    accept = true;
    std::atomic<bool> stop{false};
    // From the first thread until the joins below, nothing may return from the test, so no ASSERT
    // belongs in between: destroying a joinable std::thread ends the whole program.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++)
      senders.emplace_back([&, t] {
        // Each thread has its own generator, as sharing one would be a data race. Thread numbers
        // stay below 7, so no two threads of any rounds get the same seed: round 0 uses seed to
        // seed+3, round 1 seed+7 to seed+10.
        std::mt19937 r(seed + round * 7 + t);
        auto flooder = http::newClient({.timeout = std::chrono::seconds(2)});
        for (int n = 0; !stop; n++) {
          http::Request req{.method = "POST", .headers = {{"Content-Type", "application/json"}}};
          // Of the 20 values, 12 give a comment, 3 free a slot, 2 report an opened pull request, 1
          // reports a closed one and 2 broadcast. Comments outnumber frees four to one, so
          // requests pile up behind the three slots. With only 30 issue numbers, the same issue
          // comes up again and again.
          int pick = static_cast<int>(r() % 20), issue = 1 + static_cast<int>(r() % 30);
          std::string slot = "s-" + std::to_string(1 + r() % 3);
          if (pick < 12) {
            req.url = base + "/wakeup";
            req.body = R"({"event":"issue_comment","repo":"o/r","issue":)" + std::to_string(issue) +
                       R"(,"user":"alice","comment":"/claude task )" + std::to_string(n) + R"("})";
          } else if (pick < 15) {
            // The slot is picked without regard to its status, so a free can also hit one that has
            // no work.
            req.url = base + "/slot/free";
            req.body = R"({"slot":")" + slot + R"("})";
          } else if (pick < 17) {
            req.url = base + "/slot/opened-pr";
            req.body = R"({"slot":")" + slot + R"(","pr":)" + std::to_string(issue) + "}";
          } else if (pick < 18) {
            req.url = base + "/wakeup";
            req.body = R"({"event":"pull_request_closed","repo":"o/r","issue":)" + std::to_string(issue) + "}";
          } else {
            req.url = base + "/broadcast";
            req.body = R"({"message":"hello"})";
          }
          // Once the dispatcher is dead, requests fail. The short pause keeps the threads from
          // spinning until they are told to stop. Answers are not checked, as only the state file
          // matters here.
          if (!flooder->send(req)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    // The kill comes 50 to 449 ms after the senders start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
    // SIGKILL cannot be caught, so there is no shutdown step that could save or repair the state.
    d.signal(SIGKILL);
    auto end = d.wait(10);
    // The senders are stopped only after the process has died, so the kill falls while they are
    // still sending.
    stop = true;
    for (auto& t : senders) t.join();
    // Shows that the process was ended by the kill and had not crashed or exited earlier.
    EXPECT_EQ(end.signal, SIGKILL);

    auto after = readWhole(stateFile);
    if (!after) {
      // A kill before the first save leaves no file, which is allowed. The next round then starts
      // without a saved state and skips the comparison.
      noFileYet++;
      continue;
    }
    auto st = dispatcher::decodeState(*after);
    ASSERT_TRUE(st) << "torn state file: " << st.error().message() << "\n" << *after;
    ASSERT_FALSE(st->Slots.empty()) << *after;
    decoded++;
  }
  std::printf("crash consistency: kills=%d decoded=%d restored=%d no-file-yet=%d seed=%u\n", kills, decoded, restored,
              noFileYet, seed);
  // Every kill must end in one of two ways: a file that decodes or no file yet. The restored count
  // is only printed, since each mismatch has already failed its own comparison above.
  EXPECT_EQ(decoded + noFileYet, kills);
}

}  // namespace
}  // namespace brask::testing
