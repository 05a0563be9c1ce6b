// `brask agent wakeup` as a real process against a fake relay: registration,
// WAKEUP lines in the log file and on standard output, filters, /pending,
// /healthz, wrong methods, the idempotent second start, a clean stop with
// deregistration, and the start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/http.h"
#include "fakes/fake_server.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/service_peers.h"
#include "support/small_tmpfs.h"

namespace brask::testing {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;

ProcessOptions envIn(const std::string& home) {
  ProcessOptions o;
  o.env = baseEnv(home);
  o.cwd = home;  // outside any slot worktree
  return o;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

http::Response call(const std::string& method, const std::string& url, const std::string& body = "") {
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  auto resp = http::newClient({std::chrono::seconds(10)})->send(req);
  EXPECT_TRUE(resp) << resp.error().message();
  return resp ? *resp : http::Response{};
}

TEST(WakeupBinary, StartUpFailures) {
  FakeServer relay;
  relay.on("POST", "/register", FakeAnswer::text(500, "boom"));
  FakeServer portHolder;  // answers /healthz 404, so the port is taken but by no listener
  portHolder.allowUnmatched();
  portHolder.on("POST", "/register", FakeAnswer::text(200, ""));
  std::string home = makeTempDir("brask-e2e-wakeup");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no target", {"--url", "http://h/wakeup"}, "one of --issue, --branch, or --all is required"},
      {"log file unopenable",
       {"--all", "--log-file", home + "/missing/w.log"},
       "opening log file " + home + "/missing/w.log: open " + home + "/missing/w.log: no such file or directory"},
      {"relay refuses", {"--all", "--relay", relay.url()}, "registering with relay: relay returned HTTP 500: boom"},
      {"token file missing",
       {"--all", "--api-token-file", home + "/no-token"},
       "reading --api-token-file " + home + "/no-token: open " + home + "/no-token: no such file or directory"},
      {"port in use",
       {"--issue", "7", "--relay", portHolder.url(), "--port", std::to_string(portHolder.port())},
       "listen tcp :" + std::to_string(portHolder.port()) + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{BRASK_BINARY, "agent", "wakeup", "--url", "http://127.0.0.1:9/wakeup",
                                  "--log-file", ""};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProcess(argv, envIn(home));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Error: " + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A failed bind leaves the registration in place.
  EXPECT_EQ(portHolder.requests("POST", "/register").size(), 1u);
  EXPECT_TRUE(portHolder.requests("DELETE", "/register").empty());
}

TEST(WakeupBinary, ServesFiltersAndDeregistersOnSigterm) {
  FakeServer relay;
  relay.on("*", "/register", FakeAnswer::text(200, ""));
  std::string home = makeTempDir("brask-e2e-wakeup");
  std::string logFile = home + "/wakeup.log";
  int port = freePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> argv{BRASK_BINARY,  "agent",
                                "wakeup",      "--all",
                                "--relay",     relay.url(),
                                "--url",       base + "/wakeup",
                                "--port",      std::to_string(port),
                                "--slot",      "test-slot",
                                "--log-file",  logFile,
                                "--events",    "dispatch, action_run",
                                "--workflows", "ci.yml"};
  BackgroundProcess w(argv, envIn(home));
  ASSERT_TRUE(w.waitForErr("wakeup listener ready on :" + std::to_string(port) + "\n")) << w.err();
  EXPECT_EQ(w.err(), "logging to " + logFile + "\nregistered: relay=" + relay.url() + " repo=tenvik/brask url=" + base +
                         "/wakeup\nevent filter: action_run,dispatch\nworkflow filter: ci.yml\n" +
                         "warning: no service token: the API accepts requests from anyone who can reach port " +
                         std::to_string(port) + " (/pending answers this host alone)\n" +
                         "wakeup listener ready on :" + std::to_string(port) + "\n");
  auto reg = relay.requests("POST", "/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].body, R"({"repo":"tenvik/brask","url":")" + base + R"(/wakeup"})");
  struct stat st {};
  ASSERT_EQ(stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string events[] = {
      R"({"event":"dispatch","intent":"fix it"})",
      R"({"event":"action_run","workflow":"deploy.yml"})",
      R"({"event":"action_run","workflow":"ci.yml","status":"failure"})",
      R"({"event":"issue_comment","comment":"hi"})",
  };
  for (const auto& ev : events) {
    auto r = call("POST", base + "/wakeup", ev);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(readAll(logFile), "WAKEUP " + events[0] + "\nWAKEUP " + events[2] + "\n");

  auto pending = call("GET", base + "/pending");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.header("Content-Type"), "application/json");
  EXPECT_EQ(pending.body, "[" + events[0] + "," + events[1] + "," + events[2] + "," + events[3] + "]\n");
  EXPECT_EQ(call("GET", base + "/pending").body, "[]\n");

  auto health = call("GET", base + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"slot\":\"test-slot\",\"status\":\"ok\"}\n");

  // Its relay calls went out from child processes: the listener itself never
  // loaded the HTTP client and the TLS libraries behind it.
  const std::string maps = readAll("/proc/" + std::to_string(w.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libbrask_net", "libcurl", "libssl", "libcrypto"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;

  for (auto [method, path] : {std::pair{"GET", "/wakeup"}, std::pair{"POST", "/pending"}}) {
    auto r = call(method, base + path);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "method not allowed\n");
  }
  EXPECT_EQ(call("GET", base + "/nope").status, 404);

  // A second listener for the same port leaves the first alone.
  auto second = runProcess(argv, envIn(home));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.err, "logging to " + logFile + "\nwakeup listener already running on :" + std::to_string(port) +
                            " — exiting (idempotent)\n");
  EXPECT_EQ(relay.requests("POST", "/register").size(), 1u);
  EXPECT_EQ(call("GET", base + "/healthz").status, 200);

  w.signal(SIGTERM);
  auto end = w.wait(15);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_TRUE(
      end.err.ends_with("wakeup listener ready on :" + std::to_string(port) + "\nshutting down...\nderegistered\n"))
      << end.err;
  EXPECT_EQ(end.out, "");
  auto dereg = relay.requests("DELETE", "/register");
  ASSERT_EQ(dereg.size(), 1u);
  EXPECT_EQ(dereg[0].body, reg[0].body);
}

// Outside any slot: no log file, WAKEUP lines on standard output, an empty
// /healthz; a failed deregistration is only a warning.
TEST(WakeupBinary, OutsideASlotWritesToStandardOutput) {
  FakeServer relay;
  relay.on("POST", "/register", FakeAnswer::text(200, ""));
  relay.on("DELETE", "/register", FakeAnswer::text(500, "gone"));
  std::string home = makeTempDir("brask-e2e-wakeup");
  int port = freePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  BackgroundProcess w({BRASK_BINARY, "agent", "wakeup", "--branch", "feat/x", "--relay", relay.url(), "--url",
                       base + "/wakeup", "--port", std::to_string(port)},
                      envIn(home));
  ASSERT_TRUE(w.waitForErr("wakeup listener ready on :" + std::to_string(port) + "\n")) << w.err();
  EXPECT_EQ(relay.requests("POST", "/register").at(0).body,
            R"({"repo":"tenvik/brask","branch":"feat/x","url":")" + base + R"(/wakeup"})");

  auto health = call("GET", base + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");

  EXPECT_EQ(call("POST", base + "/wakeup", "not json\nat all").status, 200);
  EXPECT_TRUE(w.waitForOut("WAKEUP not json\nat all\n")) << w.out();

  w.signal(SIGINT);
  auto end = w.wait(15);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_EQ(end.out, "WAKEUP not json\nat all\n");
  EXPECT_TRUE(end.err.ends_with("\nshutting down...\nwarning: deregister failed: relay returned HTTP 500: gone\n"))
      << end.err;
}

// A full disk under the WAKEUP log and hostile requests: the
// listener says so once, keeps serving, and keeps every event for /pending.
TEST(WakeupBinary, FullLogAndHostileRequestsDoNotStopIt) {
  FakeServer relay;
  relay.on("*", "/register", FakeAnswer::text(200, ""));
  std::string home = makeTempDir("brask-e2e-wakeup");
  int port = freePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  SmallTmpfs disk(16);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string logFile = disk.path("wakeup.log");
  BackgroundProcess w({BRASK_BINARY, "agent", "wakeup", "--all", "--slot", "s-1", "--port", std::to_string(port),
                       "--relay", relay.url(), "--url", base + "/wakeup", "--log-file", logFile},
                      envIn(home));
  ASSERT_TRUE(w.waitForErr("wakeup listener ready on :" + std::to_string(port))) << w.err();
  disk.fill();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(call("POST", base + "/wakeup", R"({"event":"dispatch","n":)" + std::to_string(i) + "}").status, 200);
  {
    RawConn c(port);
    ASSERT_TRUE(c.send("GARBAGE\r\n\r\n"));
    std::string got = c.readUntilClosed(std::chrono::seconds(5));
    EXPECT_EQ(countAnswers(got), 1);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  }
  {
    RawConn c(port);
    ASSERT_TRUE(c.send("POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n{"));
    EXPECT_TRUE(c.readUntilClosed(std::chrono::seconds(5)).starts_with("HTTP/1.1 413 "));
  }
  EXPECT_EQ(call("GET", base + "/pending").body,
            R"([{"event":"dispatch","n":0},{"event":"dispatch","n":1},{"event":"dispatch","n":2}])"
            "\n");
  EXPECT_EQ(rawGetStatus(port, "/healthz", std::chrono::seconds(5)), 200);
  w.signal(SIGTERM);
  auto end = w.wait(15);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  const std::string warning = "warning: writing WAKEUP log failed: write " + logFile + ": no space left on device";
  auto first = end.err.find(warning);
  EXPECT_NE(first, std::string::npos) << end.err;
  EXPECT_EQ(end.err.find(warning, first + 1), std::string::npos) << end.err;  // once
}

// What another user of the host can plant in /tmp where the WAKEUP log goes:
// each is refused at start-up with the file and the reason, before the relay
// hears of the listener, and nothing is written through it.
TEST(WakeupBinary, RefusesAWakeupLogOthersCouldHijack) {
  FakeServer relay;  // no route: a registration would fail the test
  std::string home = makeTempDir("brask-e2e-wakeup");
  const std::string victim = home + "/victim";
  std::ofstream(victim) << "precious\n";
  const std::string link = home + "/link.log", foreign = home + "/foreign.log", open = home + "/open.log",
                    fifo = home + "/fifo.log";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::ofstream(foreign) << "";
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "tests run as root";
  std::ofstream(open) << "";
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string me = std::to_string(::geteuid());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--log-file", link}, "opening log file " + link + ": " + link + " is a symbolic link"},
      {{"--log-file", foreign},
       "opening log file " + foreign + ": " + foreign + " is owned by uid 65534, not by this user (uid " + me + ")"},
      {{"--log-file", open}, "opening log file " + open + ": " + open + " is writable by others (mode 0666)"},
      // A FIFO with no reader: the open neither blocks nor writes.
      {{"--log-file", fifo}, "opening log file " + fifo + ": open " + fifo + ": no such device or address"},
      // Slot names become the default log's and the thought log's names.
      {{"--slot", "../etc/x"}, "slot name \"../etc/x\" cannot be part of a file name: it holds \"/\""},
      {{"--slot", "s\x1b[2J"}, "slot name \"s\\x1b[2J\" cannot be part of a file name: it holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv{BRASK_BINARY, "agent",
                                  "wakeup",     "--all",
                                  "--relay",    relay.url(),
                                  "--url",      "http://127.0.0.1:9/wakeup",
                                  "--port",     std::to_string(freePort())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions o = envIn(home);
    o.timeoutSeconds = 15;
    auto r = runProcess(argv, o);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << r.err;
  }
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(readAll(victim), "precious\n");
}

// A relay that takes the registration and never answers: the port already
// serves (/readyz says what the listener waits for), SIGTERM ends it at once
// as a clean stop, and the child that carried the call goes with it, as it
// does when the listener is killed outright.
TEST(WakeupBinary, SignalDuringAHungRegistrationStopsAtOnce) {
  SilentPeer relay;
  std::string home = makeTempDir("brask-e2e-wakeup");
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    int port = freePort();
    BackgroundProcess w({BRASK_BINARY, "agent", "wakeup", "--all", "--slot", "s-1", "--port", std::to_string(port),
                         "--relay", relay.url(), "--url", "http://127.0.0.1:9/wakeup", "--log-file", ""},
                        envIn(home));
    // The port serves once the probe of it is done; the registration runs.
    auto ready = getOnceServed("http://127.0.0.1:" + std::to_string(port) + "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "registering with the relay\n");
    // The port may answer a moment before the registration's child starts.
    std::vector<int> children;
    for (int i = 0; i < 100 && children.empty(); i++) {
      for (int c : childPids(w.pid()))
        if (commandLine(c).ends_with("__http")) children.push_back(c);
      if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(children.size(), 1u) << w.err();

    const auto t0 = std::chrono::steady_clock::now();
    w.signal(sig);
    auto end = w.wait(20);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (sig == SIGTERM) {
      EXPECT_EQ(end.exitCode, 0) << end.err;
      EXPECT_LT(took, std::chrono::seconds(2));
      EXPECT_TRUE(end.err.ends_with("shutting down...\n")) << end.err;
    }
    bool childGone = false;
    for (int i = 0; i < 40 && !childGone; i++) {
      childGone = !processAlive(children[0]) || !commandLine(children[0]).ends_with("__http");
      if (!childGone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(childGone) << "an orphaned brask __http child: " << children[0];
  }
}

// Readiness and systemd: the socket serves (READY=1) while the relay holds
// the registration and /readyz answers 503 until it is done; the serving loop
// feeds the watchdog at half its interval; STOPPING=1 at the stop.
TEST(WakeupBinary, ReadinessAndNotifyProtocol) {
  FakeServer relay;
  Gate registration;
  relay.on("POST", "/register", registration.handler());
  relay.on("DELETE", "/register", FakeAnswer::text(200, ""));

  std::string home = makeTempDir("brask-e2e-wakeup");
  NotifySocket notify("@brask-e2e-wakeup-" + std::to_string(::getpid()));
  ProcessOptions o = envIn(home);
  o.env["NOTIFY_SOCKET"] = notify.name();
  o.env["WATCHDOG_USEC"] = "2000000";
  int port = freePort();
  BackgroundProcess w({BRASK_BINARY, "agent", "wakeup", "--all", "--slot", "s-1", "--port", std::to_string(port),
                       "--relay", relay.url(), "--url", "http://127.0.0.1:9/wakeup", "--log-file", ""},
                      o);
  ASSERT_TRUE(notify.waitFor("READY=1", std::chrono::seconds(20))) << w.err();
  ASSERT_TRUE(relay.waitForRequests(1));
  EXPECT_EQ(rawGetStatus(port, "/readyz", std::chrono::seconds(5)), 503);
  EXPECT_EQ(call("GET", "http://127.0.0.1:" + std::to_string(port) + "/readyz").body, "registering with the relay\n");
  EXPECT_EQ(rawGetStatus(port, "/healthz", std::chrono::seconds(5)), 200);

  registration.open();
  ASSERT_TRUE(w.waitForErr("wakeup listener ready on :" + std::to_string(port))) << w.err();
  auto ready = call("GET", "http://127.0.0.1:" + std::to_string(port) + "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  // Fed every second (half of WATCHDOG_USEC) while the loop turns, idle or not.
  auto beats = notify.read(std::chrono::milliseconds(3300));
  const auto feeds = std::count(beats.begin(), beats.end(), "WATCHDOG=1");
  EXPECT_GE(feeds, 2);
  EXPECT_LE(feeds, 5);

  w.signal(SIGTERM);
  EXPECT_TRUE(notify.waitFor("STOPPING=1", std::chrono::seconds(10)));
  auto end = w.wait(15);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_EQ(std::count(notify.seen().begin(), notify.seen().end(), "READY=1"), 1);
  EXPECT_EQ(relay.requests("DELETE", "/register").size(), 1u);
}

}  // namespace
}  // namespace brask::testing
