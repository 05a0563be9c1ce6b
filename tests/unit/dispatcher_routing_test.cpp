// Routing of requests to slots: holder, PR owner, free slot, queue, stops,
// chat in both modes and the drain; with the acknowledgement each outcome
// posts, under which token, and whether the state file was written.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <thread>

#include "fakes/fake_slot.h"

namespace brask::dispatcher {
namespace {

using fakes::DispatcherRig;
using fakes::PostedComment;
using fakes::SlotSpec;

// A slot that was never assigned shows this as its time. It is the default in freeSlot(), so a
// case that leaves a slot out also claims that nothing gave it work.
const std::string kZero = "0001-01-01T00:00:00Z";
// The assignment time is compared as exact text, so busy slots and slots freed by a stop are both
// expected to show this one fixed value. Any real clock reading would make those cases fail.
const std::string kAt = DispatcherRig::kAt;

// The fields are name, forge token and chat room. Slot-a is tried first when all are free, then
// slot-b and slot-c. Slot-b has a room but no token, which is why acknowledgements for work it
// takes are expected under "default", while slot-a and slot-c use "tok-a" and "tok-c".
const std::vector<SlotSpec> kThree = {{"slot-a", "tok-a", ""}, {"slot-b", "", "!rb:x"}, {"slot-c", "tok-c", ""}};
const std::vector<SlotSpec> kOne = {{"slot-a", "tok-a", ""}};

// The comment is left empty by default because most cases hand the intent straight to
// dispatchIssue. Cases that go through handleIssueComment must give the text, such as "/claude
// stop", since the command is read from there.
wakeupEvent ev(const std::string& repo, std::int64_t issue, std::string comment = "") {
  wakeupEvent e;
  e.Event = "issue_comment";
  e.Repo = repo;
  e.Issue = issue;
  e.Title = "T";
  e.User = "alice";
  e.Comment = std::move(comment);
  return e;
}

// Handlers are called directly with this request as plain functions, so the tests for /slot/free
// and opened pull requests need no HTTP server on the dispatcher's side.
http::ServerRequest post(std::string body) {
  http::ServerRequest r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// Folds the checked slot fields into one string, so one comparison covers all of them and a
// failure prints the whole state. For a slot holding o/r#5 it begins "busy o/r#5 pr=0 at=". The
// format must stay equal to the one built by busy() and freeSlot().
std::string summary(const slotState& s) {
  return fmt::format("{} {}#{} pr={} at={}", s.Status, s.AssignedRepo, s.AssignedIssue, s.OpenedPR,
                     timefmt::formatRFC3339Nano(s.AssignedAt));
}

// The pull request number is fixed at 0 because taking work clears it: a slot that opened #12 and
// is then given x/y#12 is expected as "busy x/y#12 pr=0". Chat work has an empty repository and
// issue 0, so its key is "#0".
std::string busy(const std::string& key) { return "busy " + key + " pr=0 at=" + kAt; }
// Repository and issue are cleared when a slot is freed, but two things can remain: the number of
// a pull request it opened, and the time of its last assignment, which a stop leaves as it was.
// The two parameters cover these.
std::string freeSlot(int pr = 0, const std::string& at = kZero) { return fmt::format("free #0 pr={} at={}", pr, at); }

// A delivered body in short form: "dispatch <intent>" or "stop <repo>#<n>".
std::string shortForm(const std::string& body) {
  // A body that is not JSON throws here and fails the test. One with another event comes back
  // whole, so the mismatch shows the full text. The token, title and other fields are dropped;
  // MessagesSentToSlots checks those byte for byte.
  auto j = nlohmann::json::parse(body);
  if (j["event"] == "dispatch") return "dispatch " + j["intent"].get<std::string>();
  if (j["event"] == "stop")
    return fmt::format("stop {}#{}", j["repo"].get<std::string>(), j["issue"].get<std::int64_t>());
  return body;
}

// Lines must match in order; a wanted line ending in "…" matches by prefix.
void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // A fatal failure leaves only this helper, not the test that called it, so the remaining checks
  // of the case still run. It also keeps the loop from reading past the end of `got` when fewer
  // lines were logged.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The character takes several bytes in UTF-8, so its own size() is cut off below rather than a
    // single char. It stands for text that cannot be pinned, such as the client's error after
    // `Post "` when a listener is down.
    const std::string ellipsis = "…";
    if (want[i].ends_with(ellipsis))
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - ellipsis.size()))) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
}

// Expected under the "default" token, since no slot has taken the request yet and so no slot's own
// token applies.
const std::string kBusyAck =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";

// One row of the routing table. The expectations describe what `act` alone caused, except `states`
// and `queue`, which show the end result of `setup` and `act` together. A field left out is still
// checked: with no `comments`, one posted comment fails the case.
struct Case {
  std::string name;
  std::vector<SlotSpec> slots = kThree;
  // Turns on room-bound routing in the rig: chat goes to the slot bound to its room or is dropped.
  // When false, chat takes a free slot whatever room it came from.
  bool bound = false;
  // May be left empty, as the runner tests it before the call. `act` is called without such a
  // test, and an empty std::function would throw, so every case must set it.
  std::function<void(DispatcherRig&)> setup;
  std::function<void(DispatcherRig&)> act;
  // The count, order and text of the lines must all match, so a new log line on one of these paths
  // means changing the cases that pass through it.
  std::vector<std::string> logs;
  std::vector<PostedComment> comments;
  std::map<std::string, std::string> states;  // slots not named must be free and untouched
  std::vector<std::string> queue;             // "repo#issue intent", oldest first
  // The state file is deleted before `act`, so its existence afterwards means `act` wrote it.
  // False is a real claim too: a rejected request or a chat follow-up to a busy bound slot must
  // not write.
  bool saved = false;
  // Lists what reached a slot, not what it accepted. A slot that answers 500 or 503 still has the
  // body here, though the work is not assigned to it.
  std::map<std::string, std::vector<std::string>> delivered;
  std::map<std::string, int> healthz;  // identity checks during act
};

// Goes in below the command parsing, so a case states the intent itself and needs no "/claude"
// comment around it.
void dispatch(DispatcherRig& r, const std::string& intent, const wakeupEvent& e) { r.d->dispatchIssue(intent, e); }

// slot-a holds o/r#5; slot-b reports a foreign identity so later requests
// queue; #9 "q1" and #10 "q2" are queued.
void busyAndQueued(DispatcherRig& r) {
  // Must come before the two other slots are spoiled, so that #5 settles on slot-a while
  // everything works. After that #9 and #10 find no slot that will take them and are queued in
  // this order, which the drain cases rely on.
  dispatch(r, "fix it", ev("o/r", 5));
  r.slot("slot-b").setIdentity("bad");
  r.slot("slot-c").stop();
  dispatch(r, "q1", ev("o/r", 9));
  dispatch(r, "q2", ev("o/r", 10));
}

// The expected queue after fillQueue(): issues 100 to 119 make exactly 20 entries, the limit named
// in the "queue full (20 items)" message. Both loops must keep the same range and intent.
std::vector<std::string> twentyQueued() {
  std::vector<std::string> q;
  for (int i = 100; i < 120; ++i) q.push_back(fmt::format("o/r#{} q", i));
  return q;
}

// Works only with a single slot, which #5 occupies. With kThree, #100 and #101 would go to the two
// free slots, leaving 18 entries and room for the request that is meant to be rejected.
void fillQueue(DispatcherRig& r) {
  dispatch(r, "fix it", ev("o/r", 5));
  for (int i = 100; i < 120; ++i) dispatch(r, "q", ev("o/r", i));
}

// Each row is an independent scenario. Designated initialisers must follow the order in which Case
// declares its members, so a new expectation goes in the matching place or the row will not
// compile.
std::vector<Case> cases() {
  return {
      {
          .name = "free slot passes its identity check and is assigned",
          .act = [](auto& r) { dispatch(r, "fix it", ev("o/r", 5)); },
          .logs = {"dispatcher: assigned issue=5 repo=o/r to slot=slot-a"},
          .comments = {{"o/r", 5, "Picked up by **slot-a** — I'll get started on: fix it", "tok-a"}},
          .states = {{"slot-a", busy("o/r#5")}},
          .saved = true,
          .delivered = {{"slot-a", {"dispatch fix it"}}},
          .healthz = {{"slot-a", 1}},
      },
      {
          .name = "identity failure and unreachable slot fall through to the next",
          .setup =
              [](auto& r) {
                // The two slots fail at different steps. Slot-a fails the identity check and so
                // gets no body at all; slot-b passes it and then refuses the delivery, so it is
                // listed under both `healthz` and `delivered`. The trailing newline of "boom\n" is
                // expected to be trimmed in the log.
                r.slot("slot-a").setIdentity("slot-x");
                r.slot("slot-b").setWakeup(500, "boom\n");
              },
          .act = [](auto& r) { dispatch(r, "fix it", ev("o/r", 5)); },
          .logs = {"dispatcher: slot slot-a identity check failed: identity mismatch: expected "
                   "\"slot-a\", got \"slot-x\"",
                   "dispatcher: slot slot-b unreachable: slot returned HTTP 500: boom",
                   "dispatcher: assigned issue=5 repo=o/r to slot=slot-c"},
          .comments = {{"o/r", 5, "Picked up by **slot-c** — I'll get started on: fix it", "tok-c"}},
          .states = {{"slot-c", busy("o/r#5")}},
          .saved = true,
          .delivered = {{"slot-b", {"dispatch fix it"}}, {"slot-c", {"dispatch fix it"}}},
          .healthz = {{"slot-a", 1}, {"slot-b", 1}, {"slot-c", 1}},
      },
      {
          .name = "holder gets the follow-up without an identity check",
          .setup =
              [](auto& r) {
                // The identity is spoiled only once slot-a holds #5. Had the follow-up checked it,
                // the delivery would have failed, so the success together with zero health calls
                // shows that a holder is trusted by its assignment.
                dispatch(r, "fix it", ev("o/r", 5));
                r.slot("slot-a").setIdentity("slot-x");
              },
          .act = [](auto& r) { dispatch(r, "also docs", ev("o/r", 5)); },
          .logs = {"dispatcher: routed follow-up for issue=5 repo=o/r to existing slot=slot-a"},
          .comments = {{"o/r", 5, "**slot-a** received your follow-up: also docs", "tok-a"}},
          .states = {{"slot-a", busy("o/r#5")}},
          .saved = true,
          .delivered = {{"slot-a", {"dispatch also docs"}}},
      },
      {
          .name = "unreachable holder falls back to the queue and stays busy",
          .setup =
              [](auto& r) {
                // Slot-a must take #5 before its listener goes down, or it would not be the
                // holder. Slot-b and slot-c are free here and yet are not called: the follow-up
                // waits in the queue instead of starting the same issue on a second slot.
                dispatch(r, "fix it", ev("o/r", 5));
                r.slot("slot-a").stop();
              },
          .act = [](auto& r) { dispatch(r, "again", ev("o/r", 5)); },
          .logs = {"dispatcher: sticky slot slot-a unreachable, falling back to queue: Post \"…",
                   "dispatcher: queued issue=5 repo=o/r (queue len=1)"},
          .comments = {{"o/r", 5, kBusyAck, "default"}},
          .states = {{"slot-a", busy("o/r#5")}},
          .queue = {"o/r#5 again"},
          .saved = true,
      },
      {
          .name = "free slot that opened the pull request gets it, whatever the repository",
          .setup = [](auto& r) { r.d->HandleSlotOpenedPR(post(R"({"slot":"slot-b","pr":12})")); },
          .act = [](auto& r) { dispatch(r, "review", ev("x/y", 12)); },
          .logs = {"dispatcher: routed PR follow-up for issue=12 repo=x/y to PR-owner slot=slot-b"},
          .comments = {{"x/y", 12, "Picked up by **slot-b** — I'll get started on: review", "default"}},
          .states = {{"slot-b", busy("x/y#12")}},
          .saved = true,
          .delivered = {{"slot-b", {"dispatch review"}}},
          .healthz = {{"slot-b", 1}},
      },
      {
          .name = "PR owner failing its identity check drops the request",
          .setup =
              [](auto& r) {
                // The report carries a slot and a number but no repository, so ownership is
                // matched by number alone. When the owner fails its check, the request is neither
                // offered to the free slot-a and slot-c nor queued, no comment is posted, and the
                // slot keeps its 12.
                r.d->HandleSlotOpenedPR(post(R"({"slot":"slot-b","pr":12})"));
                r.slot("slot-b").setIdentity("slot-z");
              },
          .act = [](auto& r) { dispatch(r, "review", ev("x/y", 12)); },
          .logs = {"dispatcher: PR-owner slot slot-b identity check failed: identity mismatch: "
                   "expected \"slot-b\", got \"slot-z\""},
          .states = {{"slot-b", freeSlot(12)}},
          .healthz = {{"slot-b", 1}},
      },
      {
          .name = "unreachable PR owner drops the request",
          .setup =
              [](auto& r) {
                // The identity is right here, so the failure comes one step later, at delivery:
                // the body is recorded although it was refused. The empty answer leaves the log
                // line ending in "HTTP 503: " with a trailing space.
                r.d->HandleSlotOpenedPR(post(R"({"slot":"slot-b","pr":12})"));
                r.slot("slot-b").setWakeup(503, "");
              },
          .act = [](auto& r) { dispatch(r, "review", ev("x/y", 12)); },
          .logs = {"dispatcher: PR-owner slot slot-b unreachable: slot returned HTTP 503: "},
          .states = {{"slot-b", freeSlot(12)}},
          .delivered = {{"slot-b", {"dispatch review"}}},
          .healthz = {{"slot-b", 1}},
      },
      {
          .name = "no free slot queues the request",
          .slots = kOne,
          .setup = [](auto& r) { dispatch(r, "fix it", ev("o/r", 5)); },
          .act = [](auto& r) { dispatch(r, "first", ev("o/r", 9)); },
          .logs = {"dispatcher: queued issue=9 repo=o/r (queue len=1)"},
          .comments = {{"o/r", 9, kBusyAck, "default"}},
          .states = {{"slot-a", busy("o/r#5")}},
          .queue = {"o/r#9 first"},
          .saved = true,
      },
      {
          .name = "a second request for a queued key replaces it in place",
          .slots = kOne,
          .setup =
              [](auto& r) {
                // Issue 10 is queued behind #9 to make the position visible. After "second"
                // arrives, #9 must still be first; if the entry were removed and added again, the
                // queue would read #10, #9.
                dispatch(r, "fix it", ev("o/r", 5));
                dispatch(r, "first", ev("o/r", 9));
                dispatch(r, "other", ev("o/r", 10));
              },
          .act = [](auto& r) { dispatch(r, "second", ev("o/r", 9)); },
          .logs = {"dispatcher: updated queued intent for issue=9 repo=o/r"},
          .comments = {{"o/r", 9, "Your request is already queued — updated the intent to: second", "default"}},
          .states = {{"slot-a", busy("o/r#5")}},
          .queue = {"o/r#9 second", "o/r#10 other"},
          .saved = true,
      },
      {
          .name = "a full queue rejects a new key",
          .slots = kOne,
          .setup = fillQueue,
          .act = [](auto& r) { dispatch(r, "late", ev("o/r", 200)); },
          .logs = {"dispatcher: queue full (20 items), rejected issue=200 repo=o/r"},
          .comments = {{"o/r", 200, "The request queue is full (20 items). Please retry later.", "default"}},
          .states = {{"slot-a", busy("o/r#5")}},
          .queue = twentyQueued(),
      },
      {
          .name = "a full queue still merges a queued key",
          .slots = kOne,
          .setup = fillQueue,
          .act = [](auto& r) { dispatch(r, "q", ev("o/r", 119)); },
          .logs = {"dispatcher: updated queued intent for issue=119 repo=o/r"},
          .comments = {{"o/r", 119, "Your request is already queued — updated the intent to: q", "default"}},
          .states = {{"slot-a", busy("o/r#5")}},
          .queue = twentyQueued(),
          .saved = true,
      },
      {
          .name = "stop comment stops the holder, keeps its time and acknowledges",
          .setup = [](auto& r) { dispatch(r, "fix it", ev("o/r", 5)); },
          .act = [](auto& r) { r.d->handleIssueComment(ev("o/r", 5, "/claude stop")); },
          .logs = {"dispatcher: slot slot-a marked free after stop"},
          .comments = {{"o/r", 5, "Stopping work on this issue.", "default"}},
          .states = {{"slot-a", freeSlot(0, kAt)}},
          .saved = true,
          .delivered = {{"slot-a", {"stop o/r#5"}}},
      },
      {
          .name = "stop frees the slot and a drain hands it the queue head",
          .slots = kOne,
          .setup =
              [](auto& r) {
                // With one slot, #9 can only wait until the stop frees it. The stop starts a drain
                // in the background, so slot-a receives the stop and then "dispatch q1". The
                // single health call belongs to that drain, since the stop itself makes none.
                dispatch(r, "fix it", ev("o/r", 5));
                dispatch(r, "q1", ev("o/r", 9));
              },
          .act = [](auto& r) { r.d->stopSlotForIssue("o/r", 5); },
          .logs = {"dispatcher: slot slot-a marked free after stop",
                   "dispatcher: queue drain: assigned issue=9 repo=o/r to slot=slot-a"},
          .comments = {{"o/r", 9, "Picked up by **slot-a** — I'll get started on: q1", "tok-a"}},
          .states = {{"slot-a", busy("o/r#9")}},
          .saved = true,
          .delivered = {{"slot-a", {"stop o/r#5", "dispatch q1"}}},
          .healthz = {{"slot-a", 1}},
      },
      {
          .name = "stop frees a slot that does not answer",
          .setup =
              [](auto& r) {
                // The listener goes down after the assignment, so the stop signal cannot be
                // delivered. The slot is freed all the same; otherwise a dead slot would keep its
                // issue for good.
                dispatch(r, "fix it", ev("o/r", 5));
                r.slot("slot-a").stop();
              },
          .act = [](auto& r) { r.d->stopSlotForIssue("o/r", 5); },
          .logs = {"dispatcher: stop signal to slot slot-a failed: Post \"…",
                   "dispatcher: slot slot-a marked free after stop"},
          .states = {{"slot-a", freeSlot(0, kAt)}},
          .saved = true,
      },
      {
          .name = "cancel with no holder only logs, and still acknowledges",
          .act = [](auto& r) { r.d->handleIssueComment(ev("o/r", 5, "/claude cancel")); },
          .logs = {"dispatcher: no busy slot found for stop: repo=o/r issue=5"},
          .comments = {{"o/r", 5, "Stopping work on this issue.", "default"}},
      },
      {
          .name = "pull request closed stops its slot without a comment",
          .setup = [](auto& r) { dispatch(r, "fix it", ev("o/r", 7)); },
          .act =
              [](auto& r) {
                // The handler is called directly, so the event name and status have to be set over
                // the defaults of ev(). The status appears in the log as the word after "PR#7".
                wakeupEvent e = ev("o/r", 7);
                e.Event = "pull_request_closed";
                e.Status = "merged";
                r.d->handlePullRequestClosed(e);
              },
          .logs = {"dispatcher: PR#7 merged in repo=o/r — stopping any assigned slot",
                   "dispatcher: slot slot-a marked free after stop"},
          .states = {{"slot-a", freeSlot(0, kAt)}},
          .saved = true,
          .delivered = {{"slot-a", {"stop o/r#7"}}},
      },
      {
          .name = "chat in any mode takes a free slot and posts nothing",
          .act = [](auto& r) { r.d->handleChatMessage("!ra:x", "@u:x", "!claude deploy"); },
          .logs = {"dispatcher: matrix_message room=!ra:x user=@u:x intent=\"deploy\"",
                   "dispatcher: assigned issue=0 repo= to slot=slot-a"},
          .states = {{"slot-a", busy("#0")}},
          .saved = true,
          .delivered = {{"slot-a", {"dispatch deploy"}}},
          .healthz = {{"slot-a", 1}},
      },
      {
          .name = "chat in any mode from another room follows up the busy chat slot",
          .setup = [](auto& r) { r.d->handleChatMessage("!ra:x", "@u:x", "!claude deploy"); },
          .act = [](auto& r) { r.d->handleChatMessage("!other:x", "@v:x", "!claude more"); },
          .logs = {"dispatcher: matrix_message room=!other:x user=@v:x intent=\"more\"",
                   "dispatcher: routed follow-up for issue=0 repo= to existing slot=slot-a"},
          .states = {{"slot-a", busy("#0")}},
          .saved = true,
          .delivered = {{"slot-a", {"dispatch more"}}},
      },
      {
          .name = "bound chat takes the room's free slot",
          .bound = true,
          .act = [](auto& r) { r.d->handleChatMessage("!rb:x", "@u:x", "!claude deploy"); },
          .logs = {"dispatcher: matrix_message room=!rb:x user=@u:x intent=\"deploy\"",
                   "dispatcher: matrix dispatch room=!rb:x assigned to slot=slot-b"},
          .states = {{"slot-b", busy("#0")}},
          .saved = true,
          .delivered = {{"slot-b", {"dispatch deploy"}}},
          .healthz = {{"slot-b", 1}},
      },
      {
          .name = "bound chat to a busy slot is delivered and nothing is saved",
          .bound = true,
          .setup = [](auto& r) { r.d->handleChatMessage("!rb:x", "@u:x", "!claude deploy"); },
          .act = [](auto& r) { r.d->handleChatMessage("!rb:x", "@u:x", "!claude more"); },
          .logs = {"dispatcher: matrix_message room=!rb:x user=@u:x intent=\"more\"",
                   "dispatcher: delivered matrix follow-up room=!rb:x to busy slot=slot-b"},
          .states = {{"slot-b", busy("#0")}},
          .delivered = {{"slot-b", {"dispatch more"}}},
      },
      {
          .name = "bound chat from an unbound room is dropped",
          .bound = true,
          .act = [](auto& r) { r.d->handleChatMessage("!nobody:x", "@u:x", "!claude deploy"); },
          .logs = {"dispatcher: matrix_message room=!nobody:x user=@u:x intent=\"deploy\"",
                   "dispatcher: matrix_message room=!nobody:x bound to no slot — dropped "
                   "(room-bound routing)"},
      },
      {
          .name = "bound chat to a slot failing its identity check is dropped",
          .bound = true,
          .setup = [](auto& r) { r.slot("slot-b").setIdentity("slot-q"); },
          .act = [](auto& r) { r.d->handleChatMessage("!rb:x", "@u:x", "!claude deploy"); },
          .logs = {"dispatcher: matrix_message room=!rb:x user=@u:x intent=\"deploy\"",
                   "dispatcher: matrix dispatch: slot slot-b identity check failed: identity "
                   "mismatch: expected \"slot-b\", got \"slot-q\""},
          .healthz = {{"slot-b", 1}},
      },
      {
          .name = "drain hands the oldest entry to a free slot",
          .setup =
              [](auto& r) {
                // Slot-b's identity is put right after it failed while #9 and #10 were being
                // placed. The drain calls it at once, so a wrong identity, unlike a slot that does
                // not answer, does not make the dispatcher leave it alone for a while.
                busyAndQueued(r);
                r.slot("slot-b").setIdentity("slot-b");
              },
          .act = [](auto& r) { r.d->tryDrainQueue(); },
          .logs = {"dispatcher: queue drain: assigned issue=9 repo=o/r to slot=slot-b"},
          .comments = {{"o/r", 9, "Picked up by **slot-b** — I'll get started on: q1", "default"}},
          .states = {{"slot-a", busy("o/r#5")}, {"slot-b", busy("o/r#9")}},
          .queue = {"o/r#10 q2"},
          .saved = true,
          .delivered = {{"slot-b", {"dispatch q1"}}},
          .healthz = {{"slot-b", 1}},
      },
      {
          .name = "drain to a slot that fails puts the entry back at the head",
          .setup = busyAndQueued,
          .act = [](auto& r) { r.d->tryDrainQueue(); },
          .logs = {"dispatcher: queue drain: slot slot-b identity check failed: identity mismatch: "
                   "expected \"slot-b\", got \"bad\""},
          .states = {{"slot-a", busy("o/r#5")}},
          .queue = {"o/r#9 q1", "o/r#10 q2"},
          .healthz = {{"slot-b", 1}},
      },
      {
          .name = "drained chat request gets no comment",
          .setup =
              [](auto& r) {
                // Slot-a is kept busy with forge work, not chat, so the chat message is no
                // follow-up to it and must look for a free slot. The other two are unusable at
                // that moment, which forces it into the queue. Its empty repository and issue 0
                // give no place to comment when it is drained.
                dispatch(r, "fix it", ev("o/r", 5));
                r.slot("slot-b").setIdentity("bad");
                r.slot("slot-c").stop();
                r.d->handleChatMessage("!ra:x", "@u:x", "!claude deploy");
                r.slot("slot-b").setIdentity("slot-b");
              },
          .act = [](auto& r) { r.d->tryDrainQueue(); },
          .logs = {"dispatcher: queue drain: assigned issue=0 repo= to slot=slot-b"},
          .states = {{"slot-a", busy("o/r#5")}, {"slot-b", busy("#0")}},
          .saved = true,
          .delivered = {{"slot-b", {"dispatch deploy"}}},
          .healthz = {{"slot-b", 1}},
      },
      {
          .name = "a repository that is not owner/name is dispatched but never commented on",
          .act = [](auto& r) { dispatch(r, "x", ev("o/r/../../admin", 5)); },
          .logs = {"dispatcher: assigned issue=5 repo=o/r/../../admin to slot=slot-a",
                   "dispatcher: refusing comment on invalid repo \"o/r/../../admin\""},
          .states = {{"slot-a", busy("o/r/../../admin#5")}},
          .saved = true,
          .delivered = {{"slot-a", {"dispatch x"}}},
          .healthz = {{"slot-a", 1}},
      },
      {
          .name = "a failed acknowledgement is only logged",
          .setup = [](auto& r) { r.comments->failWith = "boom"; },
          .act = [](auto& r) { dispatch(r, "fix it", ev("o/r", 5)); },
          .logs = {"dispatcher: assigned issue=5 repo=o/r to slot=slot-a", "dispatcher: post ack comment failed: boom"},
          .comments = {{"o/r", 5, "Picked up by **slot-a** — I'll get started on: fix it", "tok-a"}},
          .states = {{"slot-a", busy("o/r#5")}},
          .saved = true,
          .delivered = {{"slot-a", {"dispatch fix it"}}},
          .healthz = {{"slot-a", 1}},
      },
  };
}

// Runs each row on its own rig, so no state passes between cases. The order matters: set up, wipe
// what the set-up recorded, act, wait for background work, then compare.
TEST(DispatcherRouting, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    DispatcherRig rig(c.slots, c.bound);
    if (c.setup) c.setup(rig);
    // Taking the lines also empties the capture, as does the take() on the comments below. Without
    // both, what the set-up logged and posted would be counted as the work of `act`.
    rig.log.take();
    rig.comments->take();
    // Most set-ups dispatch something and so write the file. It has to go before `act`, or `saved
    // = false` could not be told from an older write.
    std::filesystem::remove(rig.stateFile);
    // Forgets the recorded bodies and health calls but not the behaviour chosen in the set-up: a
    // wrong identity or a 503 still holds during `act`, which the failure cases depend on.
    for (auto& f : rig.fakes) f->clear();

    c.act(rig);
    // Without the wait, the checks could run between a stop and the drain it starts, and would see
    // a free slot with its entry still queued.
    rig.d->waitTasks();  // drains started by the act

    expectLines(rig.log.take(), c.logs);
    EXPECT_EQ(rig.comments->take(), c.comments);
    EXPECT_EQ(std::filesystem::exists(rig.stateFile), c.saved);
    auto slots = rig.d->slotsSnapshot();
    // Walks the configured slots, not those named in the case, so work that lands on an unexpected
    // slot fails too. For a slot the case does not name, the defaults are free, no bodies and no
    // health calls.
    for (const auto& cfg : rig.configs) {
      auto want = c.states.contains(cfg.Name) ? c.states.at(cfg.Name) : freeSlot();
      EXPECT_EQ(summary(slots.at(cfg.Name)), want) << cfg.Name;
      std::vector<std::string> got;
      for (const auto& b : rig.slot(cfg.Name).wakeups()) got.push_back(shortForm(b));
      auto wantDelivered = c.delivered.contains(cfg.Name) ? c.delivered.at(cfg.Name) : std::vector<std::string>{};
      EXPECT_EQ(got, wantDelivered) << cfg.Name;
      EXPECT_EQ(rig.slot(cfg.Name).healthzCalls(), c.healthz.contains(cfg.Name) ? c.healthz.at(cfg.Name) : 0)
          << cfg.Name;
    }
    // Written as "o/r#9 q1", or "#0 deploy" for chat. The vector comparison checks order as well
    // as content, which is how the in-place merge and the return to the head of the queue are
    // seen.
    std::vector<std::string> queue;
    for (const auto& w : rig.d->queueSnapshot())
      queue.push_back(fmt::format("{}#{} {}", w.Evt.Repo, w.Evt.Issue, w.Intent));
    EXPECT_EQ(queue, c.queue);
  }
}

// Compares whole bodies as text, so key order, escaping and the absence of empty optional fields
// are all part of the check. Repository and issue are written even when they are "" and 0, while
// an unset token or room is left out.
TEST(DispatcherRouting, MessagesSentToSlots) {
  DispatcherRig rig(kThree);
  struct MsgCase {
    std::string name;
    std::string slot;
    wakeupEvent evt;
    std::string want;
  };
  // Its room differs on purpose from slot-b's own "!rb:x". The expected body has "!chat:x", so the
  // room of the message wins over the room of the slot and the answer goes back to where the
  // question was asked.
  wakeupEvent chat;
  chat.Event = "matrix_message";
  chat.Title = "Matrix message from @u:x";
  chat.User = "@u:x";
  chat.MatrixRoomID = "!chat:x";
  chat.MatrixSource = true;
  // The comment, branch and status are filled in only to show that they are not passed on: none of
  // the expected bodies has them.
  wakeupEvent forge = ev("o/r", 5, "ignored <comment>");
  forge.Branch = "b";
  forge.Status = "s";
  const std::vector<MsgCase> msgs = {
      {"forgejo request to a slot with a token and no room", "slot-a", forge,
       R"({"dispatcher_url":"http://dispatcher:18081","event":"dispatch","forgejo_token":"tok-a",)"
       R"("intent":"do \u003cit\u003e \u0026 go","issue":5,"repo":"o/r","title":"T","user":"alice"})"},
      {"forgejo request to a slot with a room carries the room and bot token", "slot-b", forge,
       R"({"dispatcher_url":"http://dispatcher:18081","event":"dispatch","intent":"do \u003cit\u003e \u0026 go",)"
       R"("issue":5,"matrix_bot_token":"bot-tok","matrix_room_id":"!rb:x","repo":"o/r","title":"T","user":"alice"})"},
      {"chat request uses its own room and is marked as from Matrix", "slot-b", chat,
       R"({"dispatcher_url":"http://dispatcher:18081","event":"dispatch","intent":"do \u003cit\u003e \u0026 go",)"
       R"("issue":0,"matrix_bot_token":"bot-tok","matrix_room_id":"!chat:x","matrix_source":true,)"
       R"("repo":"","title":"Matrix message from @u:x","user":"@u:x"})"},
  };
  for (const auto& m : msgs) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(rig.d->dispatchMsg("do <it> & go", m.slot, m.evt), m.want);
  }

  // Both bodies go to slot-a, the first free slot, and both have arrived when the calls return, so
  // they can be read without waitTasks(). The second is the stop, which has neither token nor
  // dispatcher address.
  rig.d->dispatchIssue("x", ev("o/r", 5));
  rig.d->stopSlotForIssue("o/r", 5);
  auto bodies = rig.slot("slot-a").wakeups();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], R"({"event":"stop","issue":5,"repo":"o/r"})");
}

// An answer of 202 counts as success and 404 as an error, whose message has the status and the
// trimmed body. The call works on the given slot alone and needs no assignment.
TEST(DispatcherRouting, PostToSlotErrors) {
  DispatcherRig rig(kOne);
  // A copy taken from the snapshot, so it stays valid after the temporary map is gone and is not
  // tied to later changes in the dispatcher.
  auto slot = rig.d->slotsSnapshot().at("slot-a");
  rig.slot("slot-a").setWakeup(404, "  no such thing\n");
  auto r = rig.d->postToSlot(slot, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "slot returned HTTP 404: no such thing");
  rig.slot("slot-a").setWakeup(202, "");
  EXPECT_TRUE(rig.d->postToSlot(slot, "{}"));
  // The fake keeps the refused body as well as the accepted one, so two entries also show that the
  // 404 was not retried.
  EXPECT_EQ(rig.slot("slot-a").wakeups(), (std::vector<std::string>{"{}", "{}"}));
}

// Requests, free reports and drains racing one another: every request still
// reaches exactly one slot exactly once.
TEST(DispatcherRouting, ConcurrentRequestsReachOneSlotOnce) {
  DispatcherRig rig(kThree);
  // Fewer than the 20 places in the queue, so no request can be rejected however the threads
  // interleave. Raising it well above that would make a lost issue a correct outcome and break the
  // final check.
  constexpr int kRequests = 12;
  std::vector<std::thread> threads;
  // The loop variable is captured by value, as a reference would change under the running thread.
  // Each thread sends its own issue number, so no two requests merge in the queue or become
  // follow-ups of each other.
  for (int i = 1; i <= kRequests; ++i) threads.emplace_back([&rig, i] { rig.d->dispatchIssue("w", ev("o/r", i)); });
  threads.emplace_back([&rig] {
    // The index walks the letters: 0 gives slot-a, 1 slot-b, 2 slot-c, 3 slot-a again, so the 12
    // rounds report each slot free four times, whether or not it holds work at that moment.
    for (int i = 0; i < kRequests; ++i)
      rig.d->HandleSlotFree(post(fmt::format(R"({{"slot":"slot-{}"}})", "abc"[i % 3])));
  });
  // Reads the slot list while the others change it. The answers are thrown away; the point is to
  // have a reader in the race.
  threads.emplace_back([&rig] {
    for (int i = 0; i < kRequests; ++i) rig.d->HandleSlots(http::ServerRequest{.method = "GET"});
  });
  // The threads are joined before waitTasks(), because a running one could still start a drain
  // after the wait had returned. They also hold references to the rig, so they must end before it
  // does.
  for (auto& t : threads) t.join();
  rig.d->waitTasks();
  // Hand out what is still queued, one drain per freed slot.
  for (int round = 0; round < kRequests && !rig.d->queueSnapshot().empty(); ++round) {
    // Each pass frees every slot and drains after each report, so it can hand out several entries.
    // The bound on the outer loop turns a queue that does not empty into a failed check instead of
    // an endless test.
    for (const auto& cfg : rig.configs) {
      rig.d->HandleSlotFree(post(fmt::format(R"({{"slot":"{}"}})", cfg.Name)));
      rig.d->tryDrainQueue();
    }
  }
  EXPECT_TRUE(rig.d->queueSnapshot().empty());
  std::vector<std::int64_t> issues;
  for (const auto& f : rig.fakes)
    for (const auto& body : f->wakeups()) issues.push_back(nlohmann::json::parse(body)["issue"].get<std::int64_t>());
  // Which slot took which issue, and when, depends on the threads, so only the set of numbers is
  // compared. Against 1 to 12, a lost request shows as a gap and a double delivery as a repeated
  // number.
  std::sort(issues.begin(), issues.end());
  std::vector<std::int64_t> want(kRequests);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(issues, want);
}

}  // namespace
}  // namespace brask::dispatcher

namespace brask::dispatcher {
namespace {

// A free slot whose listener is down must not hold the queue up: drains take
// the free slots in turn, so the next drain reaches a working one.
TEST(DispatcherDrain, DownSlotDoesNotStallTheQueue) {
  // The rig tries a-down first, so the first request has to get past it. It stays free in the
  // dispatcher's records while its listener is down, which makes it a candidate for drains as
  // well.
  fakes::DispatcherRig rig({{"a-down"}, {"b-up"}});
  rig.slot("a-down").stop();
  rig.d->dispatchIssue("first", ev("o/r", 1));   // a-down fails, b-up takes it
  rig.d->dispatchIssue("second", ev("o/r", 2));  // queued
  rig.d->dispatchIssue("third", ev("o/r", 3));   // queued
  // Both later requests must be waiting before b-up is released; with fewer entries the counts
  // below would prove nothing.
  ASSERT_EQ(rig.d->queueSnapshot().size(), 2u);
  http::ServerRequest req;
  req.method = "POST";
  req.body = R"({"slot":"b-up"})";
  rig.d->HandleSlotFree(req);
  rig.d->waitTasks();  // the drain that /slot/free starts
  // Whichever free slot that drain tried, the next one tries the other.
  if (rig.d->queueSnapshot().size() == 2) rig.d->tryDrainQueue();
  // One entry left and #2 on b-up show two things: the drain got past the dead slot, and the
  // attempt that may have failed did not cost #2 its place ahead of #3.
  EXPECT_EQ(rig.d->queueSnapshot().size(), 1u);
  EXPECT_EQ(rig.d->slotsSnapshot().at("b-up").AssignedIssue, 2);
}

// A listener that takes connections into its backlog and never answers:
// requests to it hang until the client's time-out.
class SilentSlot {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and tests can run side
  // by side. Nothing calls accept(): the kernel completes the handshake for the backlog, so a
  // client connects, sends its request and waits.
  SilentSlot() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    // getsockname() reads this as the size of the buffer and writes back the size used, so it must
    // be set first. The call fills in the port chosen by the system, in network byte order, hence
    // ntohs() below.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // For a GarbageSlot this runs after the derived destructor has joined its thread, so the
  // descriptor is not closed while accept() may still be using it.
  ~SilentSlot() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 protected:
  // Open to derived classes because GarbageSlot accepts on the same listening socket.
  int fd_ = -1;
  int port_ = 0;
};

// A listener that answers every connection with bytes that are no HTTP.
class GarbageSlot : public SilentSlot {
 public:
  // The thread starts in the initialiser list. The base is built by then, so fd_ is already
  // listening, and done_ is declared before thread_, so it is set before the loop first reads it.
  // Swapping those two members would break this.
  GarbageSlot()
      : thread_([this] {
          while (!done_) {
            int c = ::accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the socket down, which makes the blocked accept()
            // fail. This is the usual way out of the loop.
            if (c < 0) break;
            // Sends all 16 bytes, 12 of text and two line ends, without reading the request. The
            // client gets an answer quickly, but one it cannot parse, so this slot fails by its
            // content and not by the time-out.
            [[maybe_unused]] auto n = ::write(c, "SSH-2.0-nope\r\n\r\n", 16);
            ::close(c);
          }
        }) {}
  ~GarbageSlot() {
    // Set before the shutdown, so a thread that is busy with a connection at that moment leaves at
    // its next look at the flag. The join must follow, since destroying a thread that is still
    // joinable ends the program.
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A slot that hangs or answers garbage costs a request its client time-out
// and nothing more: routing moves on, and what no slot took stays queued.
TEST(DispatcherRouting, HungAndGarbageSlotsAreSkippedAfterTheirTimeOut) {
  // The slots and the log are declared before the dispatcher and so destroyed after it. The
  // dispatcher holds their addresses, and its logger is a plain pointer into `log`, so that order
  // has to stay.
  SilentSlot hung;
  GarbageSlot junk;
  fakes::FakeSlot good("c-good");
  fakes::LogCapture log;
  DispatcherOptions opts;
  opts.logger = &log.logger();
  // A short time-out keeps the test fast, because each call to the silent slot lasts the whole 300
  // ms. It also leaves a wide margin below the five seconds allowed for the first dispatch.
  opts.client = http::newClient({.timeout = std::chrono::milliseconds(300)});
  // The two bad slots stand ahead of the good one, so the first request has to meet both before
  // c-good takes it. The log checks below confirm that neither was passed over.
  auto d =
      NewDispatcher("o/r", "http://d", "", "",
                    {{"a-hung", hung.url(), "", ""}, {"b-junk", junk.url(), "", ""}, {"c-good", good.url(), "", ""}},
                    std::make_shared<fakes::FakeCommenter>(std::make_shared<fakes::CommentLog>(), "default"), "", opts);

  auto t0 = std::chrono::steady_clock::now();
  d->dispatchIssue("first", ev("o/r", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(d->slotsSnapshot().at("c-good").AssignedIssue, 1);
  auto lines = log.take();
  // Looks for a prefix anywhere in the captured lines, since the client's own error text follows
  // it and the order of the lines is not the point here.
  auto logged = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(logged("dispatcher: slot a-hung identity check failed: healthz unreachable: ")) << lines.size();
  EXPECT_TRUE(logged("dispatcher: slot b-junk identity check failed: healthz unreachable: ")) << lines.size();

  // c-good holds #1 and has not reported free, so it is no candidate. The drains that follow must
  // put the entry back after each failure, which the queue size of 1 and the unchanged intent
  // confirm.
  d->dispatchIssue("second", ev("o/r", 2));        // only bad slots are free: queued
  for (int i = 0; i < 2; i++) d->tryDrainQueue();  // each meets a bad slot
  ASSERT_EQ(d->queueSnapshot().size(), 1u);
  EXPECT_EQ(d->queueSnapshot()[0].Intent, "second");

  // The report makes c-good free and starts a drain, but that drain may pick one of the bad slots.
  // Up to three more give each of the three slots a turn, so c-good is reached wherever the
  // rotation stands.
  d->HandleSlotFree(post(R"({"slot":"c-good"})"));
  d->waitTasks();
  for (int i = 0; i < 3 && !d->queueSnapshot().empty(); i++) d->tryDrainQueue();
  EXPECT_TRUE(d->queueSnapshot().empty());
  EXPECT_EQ(d->slotsSnapshot().at("c-good").AssignedIssue, 2);
  // One body for each request: the failed attempts on the other slots caused no second delivery
  // here.
  EXPECT_EQ(good.wakeups().size(), 2u);
}

}  // namespace
}  // namespace brask::dispatcher
