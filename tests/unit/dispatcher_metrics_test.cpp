// What the dispatcher counts: every event once, by its type and what became
// of it, with deliveries, comments and saves beside; label values from
// fixed sets only, whatever the events carry.
#include <gtest/gtest.h>

#include "fakes/fake_slot.h"

namespace brask::dispatcher {
namespace {

using fakes::DispatcherRig;

http::ServerRequest post(std::string body) {
  http::ServerRequest r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

std::string comment(std::int64_t issue, const std::string& user, const std::string& text) {
  nlohmann::json j = {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue}, {"user", user}, {"comment", text}};
  return j.dump();
}

// The value of the sample written exactly as `series`, or -1.
double sample(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(DispatcherMetrics, CountsEventsByTypeAndOutcome) {
  DispatcherRig rig({{"slot-a"}});
  Dispatcher& d = *rig.d;
  const std::vector<std::string> events = {
      comment(1, "alice", "/claude fix"),                           // routed
      comment(1, "alice", "/claude more"),                          // routed (follow-up)
      comment(2, "bob", "/claude other"),                           // queued
      comment(2, "bob", "/claude other, now"),                      // merged
      comment(3, "carol", "nice work"),                             // ignored: no command
      comment(3, "forgejo-actions", "/claude x"),                   // ignored: the CI bot
      R"({"event":"action_run","repo":"o/r","status":"success"})",  // ignored
      R"({"event":"a-type-from-outside\"}","repo":"o/r"})",         // ignored, as "other"
      "{not json",                                                  // refused, as "other"
      comment(1, "alice", "/claude stop"),                          // stopped; the drain hands #2 to slot-a
  };
  for (const auto& e : events) d.HandleWakeup(post(e));
  d.waitTasks();  // the drain
  for (int i = 0; i < 21; i++) d.dispatchIssue("more", {.Event = "issue_comment", .Repo = "o/r", .Issue = 10 + i});
  d.dispatchMatrixBound("hi", {.Event = "matrix_message", .MatrixRoomID = "!nowhere:x"});
  d.handleChatMessage("!room:x", "@eve:x", "just chatting");

  const std::string text = d.registry().render();
  auto events_ = [&](const std::string& event, const std::string& outcome) {
    return sample(text,
                  R"(brask_dispatcher_events_received_total{event=")" + event + R"(",outcome=")" + outcome + R"("})");
  };
  EXPECT_EQ(events_("issue_comment", "routed"), 2);
  EXPECT_EQ(events_("issue_comment", "queued"), 21);  // #2 once, then 20 of the 21 more
  EXPECT_EQ(events_("issue_comment", "merged"), 1);
  EXPECT_EQ(events_("issue_comment", "refused"), 1);  // the queue was full
  EXPECT_EQ(events_("issue_comment", "ignored"), 2);
  EXPECT_EQ(events_("issue_comment", "stopped"), 1);
  EXPECT_EQ(events_("action_run", "ignored"), 1);
  EXPECT_EQ(events_("other", "ignored"), 1);
  EXPECT_EQ(events_("other", "refused"), 1);
  EXPECT_EQ(events_("matrix_message", "refused"), 1);  // bound to no slot
  EXPECT_EQ(events_("matrix_message", "ignored"), 1);  // no "!claude"
  // Dispatches to #1 (twice), the stop, and the drain's #2.
  EXPECT_EQ(sample(text, R"(brask_dispatcher_deliveries_total{outcome="ok"})"), 4);
  EXPECT_EQ(sample(text, R"(brask_dispatcher_slot_call_duration_seconds_count{call="wakeup"})"), 4);
  EXPECT_EQ(sample(text, R"(brask_dispatcher_slot_call_duration_seconds_count{call="healthz"})"), 2);
  EXPECT_GE(sample(text, R"(brask_dispatcher_comments_total{outcome="ok"})"), 8);
  EXPECT_GE(sample(text, R"(brask_dispatcher_state_saves_total{outcome="ok"})"), 5);
  EXPECT_EQ(sample(text, R"(brask_dispatcher_state_saves_total{outcome="failed"})"), -1);
  EXPECT_EQ(sample(text, "brask_dispatcher_queue_length"), 20);
  EXPECT_EQ(sample(text, R"(brask_dispatcher_slots{status="busy"})"), 1);
  EXPECT_EQ(sample(text, R"(brask_dispatcher_slots{status="free"})"), 0);
  EXPECT_EQ(sample(text, "brask_dispatcher_slots_backing_off"), 0);
  // Nothing an event carried became a label.
  for (std::string outside : {"o/r", "alice", "a-type-from-outside", "!room:x", "@eve:x", "!nowhere:x"})
    EXPECT_EQ(text.find(outside), std::string::npos) << outside;
}

// A slot that does not answer is left alone for its back-off period, which
// doubles with each miss, and is called again once the slot reports free.
TEST(DispatcherMetrics, BackOffShowsAndEndsWithSlotFree) {
  DispatcherRig rig({{"slot-a"}});
  rig.slot("slot-a").stop();
  Dispatcher& d = *rig.d;
  d.dispatchIssue("one", {.Event = "issue_comment", .Repo = "o/r", .Issue = 1});  // a miss: queued
  d.dispatchIssue("two", {.Event = "issue_comment", .Repo = "o/r", .Issue = 2});  // not called: queued
  auto lines = rig.log.take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("dispatcher: slot slot-a identity check failed: healthz unreachable: ")) << lines[0];
  EXPECT_TRUE(
      lines[2].starts_with("dispatcher: slot slot-a identity check failed: not called: it did not answer its "
                           "last 1 call(s); next call in "))
      << lines[2];
  std::string text = d.registry().render();
  EXPECT_EQ(sample(text, "brask_dispatcher_slots_backing_off"), 1);
  EXPECT_EQ(sample(text, R"(brask_dispatcher_slot_call_duration_seconds_count{call="healthz"})"), 1);
  // Its own /slot/free ends the back-off: the drain calls it at once (and
  // misses again, the listener being still down).
  d.HandleSlotFree(post(R"({"slot":"slot-a"})"));
  d.waitTasks();
  text = d.registry().render();
  EXPECT_EQ(sample(text, R"(brask_dispatcher_slot_call_duration_seconds_count{call="healthz"})"), 2);
  EXPECT_EQ(d.queueSnapshot().size(), 2u);
}

}  // namespace
}  // namespace brask::dispatcher
