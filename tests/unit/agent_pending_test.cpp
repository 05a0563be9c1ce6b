/*
 * Checks the queue that holds events between drains, and the JSON answer made from them. Time
 * comes from a hand-moved clock, so the tests cross the time-to-live without sleeping. The queue
 * tests enqueue, move the clock and look at what the next drain returns; since a drain also starts
 * a new drop period, the order of these steps matters. The last two tests need no queue and
 * compare the rendered text, first whole and then in pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/pending.h"

namespace brask::agent {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::system_clock::time_point t = std::chrono::system_clock::time_point{} + 1000h;
  // The function reads `t` through `this`, so later changes to `t` reach the queue. The clock must
  // outlive the queue, which is why tests declare it first.
  Clock fn() {
    return [this] { return t; };
  }
};

// The 24 hours are far beyond the time-to-live, yet "a" must survive: age alone does not remove an
// event.
TEST(AgentPendingTest, StoresEverythingBeforeTheFirstDrain) {
  FakeClock clock;
  pendingQueue q(kPendingTTL, clock.fn());
  q.Enqueue("a");
  clock.t += 24h;
  q.Enqueue("b");
  EXPECT_EQ(q.Drain(), (Strings{"a", "b"}));
}

// The limit itself still counts as fresh: an event at exactly 10 minutes is dropped, one a
// nanosecond later is stored. A clock that reads earlier than the drain counts as fresh too.
TEST(AgentPendingTest, DropsEventsWhileADrainIsFresh) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds after;  // since the drain
    bool stored;
  };
  const Case cases[] = {
      {"at once", 0ns, false},
      {"five minutes", 5min, false},
      {"exactly the time-to-live", 10min, false},
      {"one nanosecond past it", 10min + 1ns, true},
      {"an hour later", 1h, true},
      {"clock stepped back", -1min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    pendingQueue q(kPendingTTL, clock.fn());
    q.Enqueue("before");
    EXPECT_EQ(q.Drain(), Strings{"before"});
    clock.t += c.after;
    q.Enqueue("event");
    EXPECT_EQ(q.Drain(), c.stored ? Strings{"event"} : Strings{});
  }
}

TEST(AgentPendingTest, EmptyDrainStartsANewTimeToLive) {
  FakeClock clock;
  pendingQueue q(kPendingTTL, clock.fn());
  EXPECT_EQ(q.Drain(), Strings{});
  clock.t += 11min;
  q.Enqueue("stored");
  q.Enqueue("also stored");  // later events keep being stored until a drain
  EXPECT_EQ(q.Drain(), (Strings{"stored", "also stored"}));
  // This drain, at 11 minutes, finds nothing but still restarts the period, so the event one
  // minute later is dropped.
  EXPECT_EQ(q.Drain(), Strings{});  // a second drain in a row
  clock.t += 1min;
  q.Enqueue("dropped");
  EXPECT_EQ(q.Drain(), Strings{});
}

TEST(AgentPendingTest, BackwardsClockDropsUntilTheTimeToLivePassesOnTheNewClock) {
  FakeClock clock;
  pendingQueue q(kPendingTTL, clock.fn());
  q.Drain();
  clock.t -= 1h;
  q.Enqueue("dropped");
  // Ends 10 minutes and 1 ns after the drain's own time, since the hour taken off is added back.
  clock.t += 1h + 10min + 1ns;
  q.Enqueue("stored");
  EXPECT_EQ(q.Drain(), Strings{"stored"});
}

TEST(AgentPendingTest, ConcurrentEnqueuesAreAllKept) {
  FakeClock clock;
  pendingQueue q(kPendingTTL, clock.fn());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&q] {
      for (int i = 0; i < 500; ++i) q.Enqueue("x");
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 500 events is well below the count bound, so a smaller total means a lost
  // event. Order is not checked, as the threads interleave freely.
  EXPECT_EQ(q.Drain().size(), 2000u);
}

TEST(AgentPendingTest, FloodKeepsTheNewestWithinBothBounds) {
  struct Case {
    const char* name;
    std::size_t eventSize;
    std::size_t offered;
    std::size_t kept;  // the newest ones
  };
  const std::size_t big = std::size_t{1} << 20;
  // With 10000 events allowed, 10005 offered leave numbers 5 to 10004. With 64 MiB allowed, 70
  // events of 1 MiB leave 6 to 69. The oversized event is not kept at all, yet still gives the
  // warning.
  const Case cases[] = {
      {"count bound", 10, kPendingMaxEvents + 5, kPendingMaxEvents},
      {"byte bound", big, 70, kPendingMaxBytes / big},
      {"an event larger than the byte bound alone", kPendingMaxBytes + 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::vector<std::string> lines;
    pendingQueue q(kPendingTTL, clock.fn(), [&](std::string_view l) { lines.emplace_back(l); });
    for (std::size_t i = 0; i < c.offered; ++i) {
      std::string ev = std::to_string(i);
      // Padding with spaces sets the size while std::stoul can still read the number at the front.
      ev.resize(c.eventSize, ' ');
      q.Enqueue(std::move(ev));
    }
    Strings got = q.Drain();
    ASSERT_EQ(got.size(), c.kept);
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_EQ(std::stoul(got[k]), c.offered - c.kept + k) << "position " << k;
    // One line for the whole drain period, however many events went.
    EXPECT_EQ(lines, Strings{"warning: pending queue full (10000 events or 64 MiB): dropping the oldest events until "
                             "the next /pending read\n"});
  }
}

TEST(AgentPendingTest, OverflowWarningComesBackAfterADrain) {
  FakeClock clock;
  int warnings = 0;
  pendingQueue q(kPendingTTL, clock.fn(), [&](std::string_view) { warnings++; });
  for (int round = 1; round <= 2; ++round) {
    // Moves past the period begun by the previous round's drain; without it the second round's
    // events would be dropped as fresh and never reach the bound.
    clock.t += 11min;
    // Two events over the bound must give one warning per round, not two.
    for (std::size_t i = 0; i < kPendingMaxEvents + 2; ++i) q.Enqueue("x");
    EXPECT_EQ(q.Drain().size(), kPendingMaxEvents);
    EXPECT_EQ(warnings, round);
  }
  clock.t += 11min;
  q.Enqueue("after");  // below the bound: no line
  EXPECT_EQ(q.Drain(), Strings{"after"});
  EXPECT_EQ(warnings, 2);
}

TEST(AgentPendingTest, RendersTheAnswerBody) {
  struct Case {
    const char* name;
    Strings events;
    std::string want;
  };
  // Numbers keep their spelling, so 1.50 does not become 1.5 and 2e3 is not expanded. An event
  // that is not JSON, the empty one included, still takes its place in the array, as a string.
  const Case cases[] = {
      {"nothing stored", {}, "[]\n"},
      {"compacted, order and numbers kept",
       {"{ \"b\" : 1.50 ,\n\t\"a\" : [ 1 , 2e3 ] }\n", "[]"},
       "[{\"b\":1.50,\"a\":[1,2e3]},[]]\n"},
      {"spaces inside strings and escapes kept",
       {R"({"comment": "a  b\n\"q\" \u00e9 é"})"},
       R"([{"comment":"a  b\n\"q\" \u00e9 é"}])"
       "\n"},
      {"html characters escaped",
       {R"({"c":"<b>&</b>"})"},
       R"([{"c":"\u003cb\u003e\u0026\u003c/b\u003e"}])"
       "\n"},
      {"invalid UTF-8 replaced", {"{\"c\":\"a\xff\"}"}, "[{\"c\":\"a\\ufffd\"}]\n"},
      {"a body that is not JSON becomes a string",
       {"{\"event\":\"dispatch\"}", "not json <x>", ""},
       "[{\"event\":\"dispatch\"},\"not json \\u003cx\\u003e\",\"\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderPendingAnswer(c.events), c.want);
  }
}

TEST(AgentPendingTest, WritesTheAnswerInPiecesThatJoinAsTheWhole) {
  // Long events whose characters, escapes and invalid bytes fall across
  // every piece border somewhere.
  std::string controls(5000, '\x01');
  std::string mixed;
  // Mixes multi-byte characters with a stray byte and a sequence cut short. The 0 to 4 added
  // letters shift the alignment from one repeat to the next, so piece borders fall at different
  // points.
  for (int i = 0; i < 700; i++) mixed += "a<\xe2\x80\xa8\xf0\x9f\x98\x80\xff\xe2\x82" + std::string(i % 5, 'x');
  // This one is valid JSON, so it goes through compaction, while the two strings above must be
  // quoted as text.
  std::string valid = "{\"c\" : \"";
  for (int i = 0; i < 700; i++) valid += "<\\u00e9 \xc3\xa9\\\"&" + std::string(i % 3, ' ');
  valid += "\" , \"n\" : [ 1 , 2 ] }";
  const Strings events = {controls, mixed, valid, "", "{\"event\":\"push\"}"};
  const std::string whole = renderPendingAnswer(events);
  for (std::size_t piece : {1, 7, 64, 1000, 1 << 20}) {
    SCOPED_TRACE(piece);
    std::string joined;
    std::size_t largest = 0, pieces = 0;
    writePendingAnswer(events, piece, [&](std::string_view p) {
      joined.append(p);
      largest = std::max(largest, p.size());
      pieces++;
      return true;
    });
    EXPECT_EQ(joined, whole);
    // A piece may overshoot the requested size, but only within this bound: at most 78 bytes for a
    // size of 7.
    EXPECT_LE(largest, 2 * piece + 64);
    // Guards against a writer that sends too few pieces. At 1 MiB the whole answer fits in one
    // piece, so no minimum is asked there.
    if (piece <= 1000) {
      EXPECT_GT(pieces, whole.size() / (2 * piece + 64));
    }
  }
  // A reader that has gone gets nothing more.
  int calls = 0;
  // The third call returns false, and the count staying at 3 shows that the writer stopped there.
  writePendingAnswer(events, 64, [&](std::string_view) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace brask::agent
