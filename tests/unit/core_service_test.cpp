// What a service tells those who watch it (readiness, the notify protocol
// to systemd, a log the journal dates), how it cuts its start-up short at a
// stop signal, and its log lines with outside text in them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/service.h"
#include "core/signals.h"
#include "support/process.h"
#include "support/service_peers.h"

namespace brask::service {
namespace {

using namespace std::chrono_literals;

using testing::NotifySocket;

TEST(ServiceReadiness, AnswersWithTheReasonUntilReadyAndForGoodOnceStopping) {
  Readiness r("registering with the relay");
  auto a = r.answer();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "registering with the relay\n");
  r.ready();
  EXPECT_TRUE(r.isReady());
  EXPECT_EQ(r.answer().status, 200);
  EXPECT_EQ(r.answer().body, "ready\n");
  r.stopping();
  r.ready();  // too late: a service shutting down never turns ready again
  EXPECT_EQ(r.answer().status, 503);
  EXPECT_EQ(r.answer().body, "shutting down\n");
}

TEST(ServiceNotifier, SendsToPathAndAbstractSockets) {
  const std::string dir = testing::makeTempDir("brask-notify");
  for (const std::string& name : {dir + "/notify", "@brask-test-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    MapEnv env{{"NOTIFY_SOCKET", name}};
    Notifier n(env);
    ASSERT_TRUE(n.enabled());
    EXPECT_TRUE(n.notify("STOPPING=1"));
    EXPECT_EQ(sock.read(100ms), std::vector<std::string>{"STOPPING=1"});
  }
  // Without a manager, or with a name that is no socket's, nothing is sent.
  for (const std::string& name : std::vector<std::string>{"", "relative/path"}) {
    MapEnv env{{"NOTIFY_SOCKET", name}};
    Notifier n(env);
    EXPECT_FALSE(n.enabled());
    EXPECT_FALSE(n.notify("READY=1"));
    n.heartbeat();
  }
}

TEST(ServiceNotifier, HeartbeatSaysReadyOnceThenFeedsTheWatchdogAtHalfItsInterval) {
  const std::string name = testing::makeTempDir("brask-notify") + "/notify";
  NotifySocket sock(name);
  MapEnv env{{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "400000"}};
  Notifier n(env);
  EXPECT_EQ(n.watchdog(), 400ms);
  // The serving loop beats every 50 ms here; the watchdog is fed every 200.
  std::vector<std::string> got;
  auto until = std::chrono::steady_clock::now() + 1100ms;
  while (std::chrono::steady_clock::now() < until) {
    n.heartbeat();
    auto more = sock.read(50ms);
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "READY=1");
  const auto feeds = std::count(got.begin(), got.end(), "WATCHDOG=1");
  EXPECT_GE(feeds, 3);
  EXPECT_LE(feeds, 6);
  EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1);

  // A watchdog meant for another process is not this one's to feed.
  MapEnv other{{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", "1"}};
  EXPECT_EQ(Notifier(other).watchdog(), 0us);
  MapEnv mine{{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", std::to_string(::getpid())}};
  EXPECT_EQ(Notifier(mine).watchdog(), 400ms);
}

TEST(ServiceLog, EscapesOutsideTextAndLeavesTheDateToTheJournal) {
  std::vector<std::string> lines;
  log::Logger logger([&](std::string_view l) { lines.emplace_back(l); },
                     [] { return std::chrono::system_clock::time_point{}; });
  logger.print("dispatcher: matrix_message user=@eve:x\n2024/01/01 00:00:00 dispatcher: forged \x1b]52;c;eA==\x07");
  logger.print("ends with its own line feed\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].ends_with(" dispatcher: matrix_message user=@eve:x\\n2024/01/01 00:00:00 dispatcher: forged "
                         "\\x1b]52;c;eA==\\x07\n"))
      << lines[0];
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
  EXPECT_TRUE(lines[1].ends_with(" ends with its own line feed\n")) << lines[1];
  EXPECT_NE(lines[1].find('/'), std::string::npos);  // the date prefix

  EXPECT_FALSE(underJournal(MapEnv{}));
  EXPECT_TRUE(underJournal(MapEnv{{"JOURNAL_STREAM", "8:12345"}}));
  logger.omitDate();
  logger.print("dispatcher: listening on :18081");
  EXPECT_EQ(lines.back(), "dispatcher: listening on :18081\n");
}

TEST(ServiceStopHooks, RunOnceInOrderAndAtOnceWhenAddedLate) {
  signals::StopHooks stops;
  std::vector<int> ran;
  auto a = stops.add([&] { ran.push_back(1); });
  auto gone = stops.add([&] { ran.push_back(2); });
  auto b = stops.add([&] { ran.push_back(3); });
  gone.reset();  // its step finished: nothing to cut short any more
  EXPECT_FALSE(stops.stopped());
  stops.run();
  stops.run();
  EXPECT_TRUE(stops.stopped());
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  // A step that begins after the signal is cut short as it begins.
  auto late = stops.add([&] { ran.push_back(4); });
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
}

TEST(ServiceStopHooks, RemovingAHookWaitsForItToReturn) {
  signals::StopHooks stops;
  std::atomic<bool> inHook = false, hookDone = false;
  auto h = stops.add([&] {
    inHook = true;
    std::this_thread::sleep_for(200ms);
    hookDone = true;
  });
  std::thread signal([&] { stops.run(); });
  while (!inHook) std::this_thread::yield();
  h.reset();
  EXPECT_TRUE(hookDone.load());
  signal.join();
}

}  // namespace
}  // namespace brask::service
