// The messages between the services: each record written to its exact bytes
// and read back to the same record, and what each decoder refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "message/messages.h"

namespace brask::message {
namespace {

template <class R>
struct RoundTrip {
  const char* name;
  R record;
  const char* want;
};

// Each `want` decodes to its record.
template <class R, class Decode>
void expectDecodes(const std::vector<RoundTrip<R>>& cases, Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decode(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == c.record);
  }
}

// Each record encodes to `want`, and `want` decodes to the record.
template <class R, class Encode, class Decode>
void expectRoundTrips(const std::vector<RoundTrip<R>>& cases, Encode encode, Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.record), c.want);
  }
  expectDecodes(cases, decode);
}

struct Refusal {
  const char* name;
  const char* body;
  const char* wantErr;
};

template <class Decode>
void expectRefusals(const std::vector<Refusal>& cases, Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.wantErr);
  }
}

std::string writeEvent(const wakeupEvent& e) { return json::write(toJSON(e)); }

Result<wakeupEvent> readEvent(std::string_view body) {
  BRASK_TRY_ASSIGN(auto j, json::parse(body));
  return parseWakeupEvent(j);
}

TEST(MessageWakeupEvent, RoundTrip) {
  expectRoundTrips<wakeupEvent>(
      {
          {"event and repo are always written", {}, R"({"event":"","repo":""})"},
          {"a comment",
           {.Event = "issue_comment",
            .Repo = "o/r",
            .Issue = 42,
            .Title = "Flaky",
            .User = "ann",
            .Comment = "/claude go"},
           R"({"event":"issue_comment","repo":"o/r","issue":42,"title":"Flaky","user":"ann","comment":"/claude go"})"},
          {"a CI run",
           {.Event = "action_run", .Repo = "o/r", .Branch = "main", .Status = "failure"},
           R"({"event":"action_run","repo":"o/r","branch":"main","status":"failure"})"},
          {"a chat message, escaped",
           {.Event = "matrix_message",
            .Title = "Matrix message from @u:x",
            .User = "@u:x",
            .Comment = "a <b> & c",
            .MatrixRoomID = "!r:x",
            .MatrixSource = true},
           R"({"event":"matrix_message","repo":"","title":"Matrix message from @u:x","user":"@u:x",)"
           R"("comment":"a \u003cb\u003e \u0026 c","matrix_room_id":"!r:x","matrix_source":true})"},
          {"a negative issue", {.Event = "x", .Issue = -3}, R"({"event":"x","repo":"","issue":-3})"},
      },
      writeEvent, readEvent);
}

TEST(MessageWakeupEvent, ReadsTheSystemsRule) {
  expectDecodes<wakeupEvent>(
      {
          {"unknown members ignored, nulls left empty",
           {.Event = "issue_comment", .Issue = 5},
           R"({"event":"issue_comment","issue":5,"repo":null,"extra":[1,{}],"matrix_source":null})"},
          {"null is the empty event", {}, "null"},
      },
      readEvent);
  expectRefusals(
      {{"an array", "[1]", "cannot decode event from JSON array"},
       {"a string issue", R"({"issue":"5"})", R"(json: cannot unmarshal string into field "issue" of type int64)"},
       {"a numeric user", R"({"event":"x","user":7})",
        R"(json: cannot unmarshal number into field "user" of type string)"},
       {"a string flag", R"({"matrix_source":"yes"})",
        R"(json: cannot unmarshal string into field "matrix_source" of type bool)"}},
      readEvent);
}

TEST(MessageDispatch, RoundTrip) {
  expectRoundTrips<DispatchMessage>(
      {
          {"a forge request to a slot without token or room: issue and empty members still written",
           {.dispatcherURL = "http://d:18081",
            .intent = "fix it",
            .issue = 5,
            .repo = "o/r",
            .title = "T",
            .user = "u"},
           R"({"dispatcher_url":"http://d:18081","event":"dispatch","intent":"fix it","issue":5,"repo":"o/r",)"
           R"("title":"T","user":"u"})"},
          {"a chat request: issue 0, everything optional present",
           {.dispatcherURL = "http://d",
            .forgejoToken = "tok",
            .intent = "do <it> & go",
            .matrixBotToken = "bot",
            .matrixRoomID = "!r:x",
            .matrixSource = true,
            .user = "@u:x"},
           R"({"dispatcher_url":"http://d","event":"dispatch","forgejo_token":"tok","intent":"do \u003cit\u003e \u0026 go",)"
           R"("issue":0,"matrix_bot_token":"bot","matrix_room_id":"!r:x","matrix_source":true,"repo":"","title":"",)"
           R"("user":"@u:x"})"},
          {"the slot's room without the bot token",
           {.intent = "i", .issue = 1, .matrixRoomID = "!s:x", .repo = "o/r"},
           R"({"dispatcher_url":"","event":"dispatch","intent":"i","issue":1,"matrix_room_id":"!s:x","repo":"o/r",)"
           R"("title":"","user":""})"},
      },
      encodeDispatch, decodeDispatch);
  expectRefusals(
      {{"another event", R"({"event":"stop","issue":5,"repo":"o/r"})",
        R"(not a dispatch message: "event" is "stop", not "dispatch")"},
       {"no event", R"({"intent":"x"})", R"(not a dispatch message: "event" is missing, not "dispatch")"},
       {"a string issue", R"({"event":"dispatch","issue":"5"})",
        R"(json: cannot unmarshal string into field "issue" of type int64)"},
       {"an array", "[]", "cannot decode dispatch message from JSON array"},
       {"text after the object", R"({"event":"dispatch"} x)", "invalid character 'x' after top-level value"}},
      decodeDispatch);
}

TEST(MessageStop, RoundTrip) {
  expectRoundTrips<StopMessage>(
      {
          {"a request", {.issue = 5, .repo = "o/r"}, R"({"event":"stop","issue":5,"repo":"o/r"})"},
          {"a chat request: issue 0 and empty repo written", {}, R"({"event":"stop","issue":0,"repo":""})"},
      },
      encodeStop, decodeStop);
  expectRefusals(
      {{"a dispatch", R"({"event":"dispatch","issue":5})", R"(not a stop message: "event" is "dispatch", not "stop")"},
       {"a numeric event", R"({"event":1})", R"(not a stop message: "event" is 1, not "stop")"},
       {"a numeric repo", R"({"event":"stop","repo":1})",
        R"(json: cannot unmarshal number into field "repo" of type string)"}},
      decodeStop);
}

TEST(MessageBroadcast, RoundTrip) {
  expectRoundTrips<BroadcastMessage>(
      {
          {"the command's message", broadcast("broadcast", "restart <now>"),
           R"({"event":"broadcast","message":"restart \u003cnow\u003e"})"},
          {"an event of the operator's own", broadcast("maintenance", ""), R"({"event":"maintenance","message":""})"},
          {"any members, sorted, nested as sent",
           {nlohmann::json::parse(R"({"z":{"b":[1,null],"a":true},"event":7})")},
           R"({"event":7,"z":{"a":true,"b":[1,null]}})"},
      },
      encodeBroadcast, decodeBroadcast);

  // An object without "event" gets "broadcast"; one with it keeps its own.
  const struct {
    const char* body;
    const char* want;
  } added[] = {
      {R"({"message":"hi"})", R"({"event":"broadcast","message":"hi"})"},
      {"{}", R"({"event":"broadcast"})"},
      {R"({"event":null})", R"({"event":null})"},
  };
  for (const auto& c : added) {
    SCOPED_TRACE(c.body);
    auto m = decodeBroadcast(c.body);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(encodeBroadcast(*m), c.want);
  }
  expectRefusals({{"an array", "[1]", "a broadcast is a JSON object, not array"},
                  {"null", "null", "a broadcast is a JSON object, not null"},
                  {"text after the object", "{} {}", "invalid character '{' after top-level value"}},
                 decodeBroadcast);
}

TEST(MessageSlotControl, RoundTrip) {
  expectRoundTrips<SlotFree>(
      {
          {"a slot", {"brask-slot-1"}, R"({"slot":"brask-slot-1"})"},
          {"no slot", {}, R"({"slot":""})"},
      },
      encodeSlotFree, decodeSlotFree);
  expectRoundTrips<SlotOpenedPR>(
      {
          {"a pull request", {.pr = 12, .slot = "brask-slot-2"}, R"({"pr":12,"slot":"brask-slot-2"})"},
          {"nothing", {}, R"({"pr":0,"slot":""})"},
      },
      encodeSlotOpenedPR, decodeSlotOpenedPR);

  // Only the first JSON value of a report counts.
  auto free = decodeSlotFree(R"({"slot":"a"} and more)");
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->slot, "a");
  auto opened = decodeSlotOpenedPR(R"({"slot":"a","pr":3}{"pr":4})");
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE((*opened == SlotOpenedPR{3, "a"}));

  expectRefusals(
      {{"a numeric slot", R"({"slot":5})", R"(json: cannot unmarshal number into field "slot" of type string)"},
       {"an array", "[]", "cannot decode slot report from JSON array"}},
      decodeSlotFree);
  expectRefusals(
      {{"a string pr", R"({"pr":"3","slot":"a"})", R"(json: cannot unmarshal string into field "pr" of type int64)"},
       {"a fractional pr", R"({"pr":1.5,"slot":"a"})",
        R"(json: cannot unmarshal number 1.5 into field "pr" of type int64)"}},
      decodeSlotOpenedPR);
}

TEST(MessageChatEvent, RoundTrip) {
  expectRoundTrips<ChatEvent>(
      {
          {"a message, escaped",
           {.comment = "fix <it> & go", .matrixRoomID = "!r:x", .user = "@u:x"},
           R"({"comment":"fix \u003cit\u003e \u0026 go","event":"matrix_message","matrix_room_id":"!r:x",)"
           R"("matrix_source":true,"user":"@u:x"})"},
          {"empty members still written",
           {},
           R"({"comment":"","event":"matrix_message","matrix_room_id":"","matrix_source":true,"user":""})"},
      },
      encodeChatEvent, decodeChatEvent);
  expectRefusals({{"not from a chat room", R"({"event":"matrix_message","matrix_source":false})",
                   R"(not a chat event: "matrix_source" is false, not true)"},
                  {"another event", R"({"event":"dispatch","matrix_source":true})",
                   R"(not a chat event: "event" is "dispatch", not "matrix_message")"}},
                 decodeChatEvent);
}

TEST(MessageEventView, ReadsAnyBodyLeniently) {
  const struct {
    const char* name;
    std::string body;
    EventView want;
  } cases[] = {
      {"not JSON", "not json {", {}},
      {"not an object", R"(["dispatch"])", {}},
      {"a member of the wrong type is skipped, the others read",
       R"({"event":"action_run","workflow":7,"branch":"main","status":"success","run_url":"http://ci/1","issue":"9"})",
       {.event = "action_run", .status = "success", .branch = "main", .runURL = "http://ci/1"}},
      {"the dispatcher's dispatch",
       encodeDispatch({.dispatcherURL = "http://d",
                       .intent = "go",
                       .issue = 4,
                       .matrixRoomID = "!r:x",
                       .repo = "o/r",
                       .title = "T",
                       .user = "u"}),
       {.event = "dispatch",
        .matrixRoomID = "!r:x",
        .user = "u",
        .title = "T",
        .intent = "go",
        .repo = "o/r",
        .dispatcherURL = "http://d",
        .issue = 4}},
      {"the listener's own chat event",
       encodeChatEvent({.comment = "hi", .matrixRoomID = "!r:x", .user = "@u:x"}),
       {.event = "matrix_message", .matrixRoomID = "!r:x", .comment = "hi", .user = "@u:x"}},
      {"a stop", encodeStop({.issue = 2, .repo = "o/r"}), {.event = "stop", .repo = "o/r", .issue = 2}},
      {"a slot name and workflow",
       R"({"event":"action_run","workflow":"ci.yml","slot_name":"s1"})",
       {.event = "action_run", .workflow = "ci.yml", .slotName = "s1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EventView got = readEventView(c.body);
    EXPECT_EQ(got.event, c.want.event);
    EXPECT_EQ(got.workflow, c.want.workflow);
    EXPECT_EQ(got.matrixRoomID, c.want.matrixRoomID);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.branch, c.want.branch);
    EXPECT_EQ(got.runURL, c.want.runURL);
    EXPECT_EQ(got.comment, c.want.comment);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.intent, c.want.intent);
    EXPECT_EQ(got.repo, c.want.repo);
    EXPECT_EQ(got.slotName, c.want.slotName);
    EXPECT_EQ(got.dispatcherURL, c.want.dispatcherURL);
    EXPECT_EQ(got.issue, c.want.issue);
  }
}

}  // namespace
}  // namespace brask::message
