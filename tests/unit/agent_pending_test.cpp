#include <gtest/gtest.h>

#include <chrono>
#include <string>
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
  Clock fn() {
    return [this] { return t; };
  }
};

TEST(AgentPendingTest, StoresEverythingBeforeTheFirstDrain) {
  FakeClock clock;
  pendingQueue q(kPendingTTL, clock.fn());
  q.Enqueue("a");
  clock.t += 24h;
  q.Enqueue("b");
  EXPECT_EQ(q.Drain(), (Strings{"a", "b"}));
}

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
  EXPECT_EQ(q.Drain().size(), 2000u);
}

TEST(AgentPendingTest, RendersTheAnswerBody) {
  struct Case {
    const char* name;
    Strings events;
    std::string want;
  };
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

}  // namespace
}  // namespace brask::agent
