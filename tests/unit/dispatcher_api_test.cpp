// The dispatcher's HTTP endpoints, called as handlers: /wakeup intake and
// the slot control API, with every status, body and header they answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_slot.h"

namespace brask::dispatcher {
namespace {

using fakes::DispatcherRig;
using fakes::PostedComment;

http::ServerRequest request(std::string method, std::string body = "") {
  http::ServerRequest r;
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

const std::string kBusyAck =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";

void expectText(const http::ServerResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(http::headerValue(r.headers, "Content-Type"), "text/plain; charset=utf-8");
}

void expectEmpty(const http::ServerResponse& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(http::headerValue(r.headers, "Content-Type"), "");
}

void expectJSON(const http::ServerResponse& r, const std::string& body) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(http::headerValue(r.headers, "Content-Type"), "application/json");
}

TEST(DispatcherAPI, RoutesAndMethods) {
  DispatcherRig rig({});
  std::map<std::string, http::Handler> routes;
  for (auto& [path, h] : rig.d->Router()) routes[path] = h;
  EXPECT_EQ(routes.size(), 8u);

  const std::vector<std::pair<std::string, std::string>> wrong = {
      {"/wakeup", "GET"},   {"/slot/free", "GET"}, {"/slot/opened-pr", "PUT"}, {"/slots", "POST"},
      {"/queue", "DELETE"}, {"/broadcast", "GET"}, {"/metrics", "POST"},
  };
  for (const auto& [path, method] : wrong) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(routes.contains(path));
    expectText(routes[path](request(method, "{}")), 405, "method not allowed\n");
  }
  for (std::string method : {"GET", "POST", "DELETE"}) expectEmpty(routes["/healthz"](request(method)));
  EXPECT_TRUE(rig.log.take().empty());
}

// With no slots every request is queued, which shows the intent it carried.
TEST(DispatcherAPI, WakeupIntake) {
  struct Case {
    std::string name;
    std::string body;
    int status = 200;
    std::vector<std::string> logs;
    std::vector<PostedComment> comments;
    std::vector<std::string> queued;  // intents
  };
  auto comment = [](const std::string& user, const std::string& text) {
    return fmt::format(R"({{"event":"issue_comment","repo":"o/r","issue":3,"user":{},"comment":{}}})",
                       nlohmann::json(user).dump(), nlohmann::json(text).dump());
  };
  const std::string queuedLine = "dispatcher: queued issue=3 repo=o/r (queue len=1)";
  const PostedComment queuedAck{"o/r", 3, kBusyAck, "default"};
  const std::vector<Case> cases = {
      {"empty body", "", 400},
      {"not JSON", "nope", 400},
      {"not an object", "[1]", 400},
      {"member of the wrong type", R"({"event":"issue_comment","issue":"3"})", 400},
      {"trailing text", R"({"event":"push"} x)", 400},
      {"longer than 64 KiB is cut", R"({"event":"push","title":")" + std::string(70000, 'a') + "\"}", 400},
      {"null is an event of no type", "null", 200, {"dispatcher: ignoring event type \"\""}},
      {"unknown type", R"({"event":"push","extra":[1]})", 200, {"dispatcher: ignoring event type \"push\""}},
      {"CI run",
       R"({"event":"action_run","repo":"o/r","branch":"main","status":"success"})",
       200,
       {"dispatcher: action_run event repo=o/r branch=main status=success (no action)"}},
      {"bot user",
       comment("forgejo-actions", "/claude fix it"),
       200,
       {"dispatcher: ignoring issue_comment from bot user \"forgejo-actions\""}},
      {"bot user match is case-sensitive",
       comment("Forgejo-Actions", "/claude fix it"),
       200,
       {queuedLine},
       {queuedAck},
       {"fix it"}},
      {"marker anywhere, any case, first line only",
       comment("alice", "Please /CLAUDE fix the build\nthanks /claude other"),
       200,
       {queuedLine},
       {queuedAck},
       {"fix the build"}},
      {"marker alone gets the default intent",
       comment("alice", "/claude"),
       200,
       {queuedLine},
       {queuedAck},
       {"(no specific instructions)"}},
      {"marker inside a word", comment("alice", "see x/claudefix"), 200, {queuedLine}, {queuedAck}, {"fix"}},
      {"no marker: nothing at all", comment("alice", "looks good"), 200},
      {"stop in any case",
       comment("alice", "/claude Stop"),
       200,
       {"dispatcher: no busy slot found for stop: repo=o/r issue=3"},
       {{"o/r", 3, "Stopping work on this issue.", "default"}}},
      {"stop with more words is work",
       comment("alice", "/claude stop now"),
       200,
       {queuedLine},
       {queuedAck},
       {"stop now"}},
      {"chat event posted to /wakeup is used as it is",
       R"({"event":"matrix_message","repo":"o/r","issue":3,"user":"u","comment":" run tests "})",
       200,
       {"dispatcher: matrix_message room= user=u intent=\"run tests\"", queuedLine},
       {queuedAck},
       {"run tests"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatcherRig rig({});
    auto r = rig.d->HandleWakeup(request("POST", c.body));
    if (c.status == 200)
      expectEmpty(r);
    else
      expectText(r, c.status, "invalid JSON\n");
    EXPECT_EQ(rig.log.take(), c.logs);
    EXPECT_EQ(rig.comments->take(), c.comments);
    std::vector<std::string> queued;
    for (const auto& w : rig.d->queueSnapshot()) queued.push_back(w.Intent);
    EXPECT_EQ(queued, c.queued);
  }
}

TEST(DispatcherAPI, ChatIntake) {
  struct Case {
    std::string body;
    std::string intent;  // "" when ignored
    std::string logged;  // the intent as logged
  };
  const std::vector<Case> cases = {
      {"  !Claude   deploy the docs  ", "deploy the docs", "\"deploy the docs\""},
      {"!claude", "(no specific instructions)", "\"(no specific instructions)\""},
      {"!claude first\nsecond\n", "first\nsecond", "\"first\\nsecond\""},
      {"!claude stop", "stop", "\"stop\""},
      {"hello !claude", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    DispatcherRig rig({});
    rig.d->chatIntake()("!r:x", "@u:x", c.body);
    auto queue = rig.d->queueSnapshot();
    if (c.intent.empty()) {
      EXPECT_TRUE(queue.empty());
      EXPECT_TRUE(rig.log.take().empty());
      continue;
    }
    EXPECT_EQ(rig.log.take(),
              (std::vector<std::string>{"dispatcher: matrix_message room=!r:x user=@u:x intent=" + c.logged,
                                        "dispatcher: queued issue=0 repo= (queue len=1)"}));
    ASSERT_EQ(queue.size(), 1u);
    wakeupEvent want{.Event = "matrix_message",
                     .Title = "Matrix message from @u:x",
                     .User = "@u:x",
                     .Comment = c.intent,
                     .MatrixRoomID = "!r:x",
                     .MatrixSource = true};
    EXPECT_EQ(queue[0].Evt, want);
    EXPECT_EQ(queue[0].Intent, c.intent);
    EXPECT_TRUE(rig.comments->take().empty());
  }
}

TEST(DispatcherAPI, SlotFree) {
  DispatcherRig rig({{"slot-a", "", ""}});
  auto& d = *rig.d;
  for (std::string bad : {"", "{}", R"({"slot":""})", R"({"slot":5})", "[]", "null"})
    expectText(d.HandleSlotFree(request("POST", bad)), 400, "slot is required\n");
  expectText(d.HandleSlotFree(request("POST", R"({"slot":"slot-z"})")), 404, "unknown slot\n");
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile));

  d.HandleSlotOpenedPR(request("POST", R"({"slot":"slot-a","pr":12})"));
  d.dispatchIssue("fix", {.Event = "issue_comment", .Repo = "o/r", .Issue = 5});
  rig.log.take();
  std::filesystem::remove(rig.stateFile);
  // Only the first JSON value counts.
  expectEmpty(d.HandleSlotFree(request("POST", R"({"slot":"slot-a"} and more)")));
  auto a = d.slotsSnapshot().at("slot-a");
  EXPECT_EQ(a.Status, "free");
  EXPECT_EQ(a.AssignedIssue, 0);
  EXPECT_EQ(a.AssignedRepo, "");
  EXPECT_TRUE(a.AssignedAt.isZero());
  EXPECT_EQ(a.OpenedPR, 12);
  EXPECT_TRUE(std::filesystem::exists(rig.stateFile));
  EXPECT_EQ(rig.log.take(), std::vector<std::string>{"dispatcher: slot slot-a marked free"});

  // A queued request follows the free report.
  d.dispatchIssue("fix", {.Event = "issue_comment", .Repo = "o/r", .Issue = 5});
  d.dispatchIssue("next", {.Event = "issue_comment", .Repo = "o/r", .Issue = 9});
  rig.log.take();
  expectEmpty(d.HandleSlotFree(request("POST", R"({"slot":"slot-a"})")));
  d.waitTasks();
  EXPECT_EQ(rig.log.take(),
            (std::vector<std::string>{"dispatcher: slot slot-a marked free",
                                      "dispatcher: queue drain: assigned issue=9 repo=o/r to slot=slot-a"}));
  EXPECT_TRUE(d.queueSnapshot().empty());
}

TEST(DispatcherAPI, SlotOpenedPR) {
  DispatcherRig rig({{"slot-a", "", ""}});
  auto& d = *rig.d;
  for (std::string bad : {"", "{}", R"({"slot":"slot-a","pr":0})", R"({"slot":"slot-a","pr":"5"})",
                          R"({"slot":"slot-a","pr":1.5})", R"({"pr":5})", R"({"slot":"slot-a","pr":-2})"})
    expectText(d.HandleSlotOpenedPR(request("POST", bad)), 400, "slot and pr are required\n");
  expectText(d.HandleSlotOpenedPR(request("POST", R"({"slot":"nope","pr":3})")), 404, "unknown slot\n");
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile));

  d.dispatchIssue("fix", {.Event = "issue_comment", .Repo = "o/r", .Issue = 5});
  d.dispatchIssue("next", {.Event = "issue_comment", .Repo = "o/r", .Issue = 9});
  rig.log.take();
  std::filesystem::remove(rig.stateFile);
  expectEmpty(d.HandleSlotOpenedPR(request("POST", R"({"slot":"slot-a","pr":12})")));
  d.waitTasks();
  auto a = d.slotsSnapshot().at("slot-a");
  EXPECT_EQ(a.Status, "busy");
  EXPECT_EQ(a.AssignedIssue, 5);
  EXPECT_EQ(a.OpenedPR, 12);
  EXPECT_TRUE(std::filesystem::exists(rig.stateFile));
  // No drain: the queued request stays.
  EXPECT_EQ(rig.log.take(), std::vector<std::string>{"dispatcher: slot slot-a recorded opened PR #12"});
  EXPECT_EQ(d.queueSnapshot().size(), 1u);
}

TEST(DispatcherAPI, SlotsAndQueueListings) {
  DispatcherRig rig({{"slot-b", "", "!rb:x"}, {"slot-a", "tok-a", ""}});
  auto& d = *rig.d;
  expectJSON(d.HandleQueue(request("GET")), "[]\n");

  d.dispatchIssue("fix", {.Event = "issue_comment", .Repo = "o/r", .Issue = 5});
  rig.slot("slot-b").setIdentity("bad");
  d.dispatchIssue("q <1>", {.Event = "issue_comment", .Repo = "o/r", .Issue = 9, .Title = "T", .User = "alice"});
  auto slots = d.HandleSlots(request("GET"));
  expectJSON(slots, fmt::format(R"({{"queue_length":1,"slots":{{)"
                                R"("slot-a":{{"Config":{{"Name":"slot-a","URL":"{}","MatrixRoomID":""}},)"
                                R"("status":"busy","assigned_issue":5,"assigned_repo":"o/r",)"
                                R"("assigned_at":"2024-03-05T12:20:30.1234+02:00"}},)"
                                R"("slot-b":{{"Config":{{"Name":"slot-b","URL":"{}","MatrixRoomID":"!rb:x"}},)"
                                R"("status":"free","assigned_at":"0001-01-01T00:00:00Z"}}}}}})"
                                "\n",
                                rig.slot("slot-a").url(), rig.slot("slot-b").url()));
  EXPECT_EQ(slots.body.find("tok-a"), std::string::npos);
  expectJSON(d.HandleQueue(request("GET")),
             R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":9,"title":"T","user":"alice"},)"
             R"("intent":"q \u003c1\u003e"}])"
             "\n");
}

TEST(DispatcherAPI, Broadcast) {
  DispatcherRig rig({{"slot-a", "", ""}, {"slot-b", "", ""}, {"slot-c", "", ""}});
  auto& d = *rig.d;
  for (std::string bad : {"", "null", "[1]", "\"x\"", "{"})
    expectText(d.HandleBroadcast(request("POST", bad)), 400, "invalid JSON\n");

  d.dispatchIssue("fix", {.Event = "issue_comment", .Repo = "o/r", .Issue = 5});  // slot-a busy
  rig.slot("slot-c").stop();
  rig.log.take();
  std::filesystem::remove(rig.stateFile);

  expectJSON(d.HandleBroadcast(request("POST", R"({"message":"hi"})")), "{\"failed\":1,\"sent\":2}\n");
  auto lines = rig.log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("dispatcher: broadcast to slot slot-c failed: Post \"")) << lines[0];
  EXPECT_EQ(lines[1], "dispatcher: broadcast sent=2 failed=1");

  expectJSON(d.HandleBroadcast(request("POST", R"({"z":1,"event":"restart","a":{"y":2,"b":[1,"<"]}})")),
             "{\"failed\":1,\"sent\":2}\n");
  const std::vector<std::string> want = {R"({"event":"broadcast","message":"hi"})",
                                         R"({"a":{"b":[1,"\u003c"],"y":2},"event":"restart","z":1})"};
  EXPECT_EQ(rig.slot("slot-b").wakeups(), want);
  auto a = rig.slot("slot-a").wakeups();  // the dispatch first
  EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.end()), want);
  // Broadcasts change and save nothing.
  EXPECT_FALSE(std::filesystem::exists(rig.stateFile));
  EXPECT_EQ(d.slotsSnapshot().at("slot-a").Status, "busy");
}

}  // namespace
}  // namespace brask::dispatcher
