// Both services' /metrics as an operator sees them: the text checked by
// promtool, and both scraped by a real Prometheus on loopback, whose query
// API gives back the events the test sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/http.h"
#include "fakes/fake_server.h"
#include "support/process.h"

namespace brask::testing {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;
using namespace std::chrono_literals;

// The program's path on PATH, or "".
std::string onPath(const std::string& name) {
  // An unset PATH falls back to the two usual directories, so the search still runs.
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // After the last entry start is one past size(), which ends the loop: "/a:/b" (size 5) is tried
  // at 0 and 3, then start is 6.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A request that gets no response yields a default Response instead of failing here, which lets
// queryValue treat it as "no value yet" and its caller poll on.
http::Response call(const std::string& method, const std::string& url, const std::string& body = "") {
  auto r = http::newClient({10s})->send({.method = method, .url = url, .body = body});
  return r ? *r : http::Response{};
}

// The value of a one-sample instant query, or "" while there is none.
std::string queryValue(const std::string& prometheus, const std::string& query) {
  // PromQL holds braces, quotes and equals signs, so it must be escaped to travel as one URL
  // parameter.
  auto r = call("GET", prometheus + "/api/v1/query?query=" + http::escapeQuery(query));
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which the
  // is_object() check turns into "".
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || j.value("status", "") != "success") return "";
  const auto& result = j["data"]["result"];
  // No series and several series both give "", so a query must select or sum down to exactly one.
  if (!result.is_array() || result.size() != 1) return "";
  // Prometheus sends a sample as [timestamp, "value"], the value being a string; hence expected
  // counts are compared as text.
  return result[0]["value"][1].get<std::string>();
}

// Polls for up to 60 s and returns the last value seen, matching or not, so that the caller's
// EXPECT_EQ prints what Prometheus really held.
std::string awaitValue(const std::string& prometheus, const std::string& query, const std::string& want) {
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    got = queryValue(prometheus, query);
    if (got == want) break;
    std::this_thread::sleep_for(250ms);
  }
  return got;
}

// All events are sent before Prometheus starts, so the counters are already final at the first
// scrape and the queries wait only for that scrape, not for traffic.
TEST(MetricsBinary, PrometheusScrapesBothServices) {
  const std::string prometheus = onPath("prometheus");
  const std::string promtool = onPath("promtool");
  if (prometheus.empty() || promtool.empty())
    GTEST_SKIP() << "prometheus or promtool not on PATH: Debian's prometheus package (scripts/setup.sh) provides both";

  const std::string home = makeTempDir("brask-e2e-metrics");
  ProcessOptions o;
  o.env = baseEnv(home);
  o.cwd = home;

  // A listener for slot-1, and a dispatcher routing to it.
  FakeServer relay;
  // Any method is accepted because the listener registers with POST at the start and deregisters
  // with DELETE at its stop.
  relay.on("*", "/register", FakeAnswer::text(200, ""));
  FakeServer forge;
  forge.on("POST", "/api/v1/repos/o/r/issues/7/comments", FakeAnswer::json(201, "{}"));
  // Chosen ahead of the start because the same port goes into the listener's arguments, the
  // dispatcher's slot and the scrape configuration.
  const int listenerPort = freePort();
  const std::string listener = "http://127.0.0.1:" + std::to_string(listenerPort);
  BackgroundProcess w(
      {BRASK_BINARY, "agent", "wakeup", "--all", "--slot", "slot-1", "--port", std::to_string(listenerPort), "--relay",
       relay.url(), "--url", listener + "/wakeup", "--log-file", home + "/wakeup.log"},
      o);
  ASSERT_TRUE(w.waitForErr("wakeup listener ready on :" + std::to_string(listenerPort))) << w.err();
  const int dispatcherPort = freePort();
  const std::string dispatcher = "http://127.0.0.1:" + std::to_string(dispatcherPort);
  BackgroundProcess d({BRASK_BINARY, "dispatcher", "run", "--no-relay", "--repo", "o/r", "--self-url", dispatcher,
                       "--port", std::to_string(dispatcherPort), "--slot", "slot-1=" + listener, "--forgejo-url",
                       forge.url(), "--forgejo-token", "t", "--state-file", home + "/state.json"},
                      o);
  ASSERT_TRUE(d.waitForErr("dispatcher: listening on :" + std::to_string(dispatcherPort))) << d.err();

  // Three requests for one issue (routed to slot-1, then follow-ups) and two
  // CI events the dispatcher only notes.
  const int kRequests = 3, kNoted = 2;
  for (int i = 0; i < kRequests; i++)
    EXPECT_EQ(call("POST", dispatcher + "/wakeup",
                   R"({"event":"issue_comment","repo":"o/r","issue":7,"user":"alice","comment":"/claude go"})")
                  .status,
              200);
  for (int i = 0; i < kNoted; i++)
    EXPECT_EQ(call("POST", dispatcher + "/wakeup", R"({"event":"action_run","repo":"o/r","status":"success"})").status,
              200);

  for (const std::string& base : {dispatcher, listener}) {
    SCOPED_TRACE(base);
    auto m = call("GET", base + "/metrics");
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // A copy, so the metrics text becomes standard input for promtool alone and not for the
    // processes started with o.
    ProcessOptions check = o;
    check.input = m.body;
    auto lint = runProcess({promtool, "check", "metrics"}, check);
    EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err << m.body;
  }

  const int promPort = freePort();
  const std::string prom = "http://127.0.0.1:" + std::to_string(promPort);
  {
    // The enclosing block closes the stream, which flushes the file before Prometheus reads it.
    // Scraping each second instead of the default minute keeps well inside awaitValue's 60 s.
    std::ofstream cfg(home + "/prometheus.yml");
    cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
        << "  - job_name: dispatcher\n    static_configs:\n      - targets: ['127.0.0.1:" << dispatcherPort << "']\n"
        << "  - job_name: listener\n    static_configs:\n      - targets: ['127.0.0.1:" << listenerPort << "']\n";
  }
  BackgroundProcess p({prometheus, "--config.file=" + home + "/prometheus.yml", "--storage.tsdb.path=" + home + "/tsdb",
                       "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                      o);
  ASSERT_TRUE(p.waitForErr("Server is ready to receive web requests", 60)) << p.err();

  // up is 1 for each target whose last scrape succeeded, so 2 means both services were read.
  EXPECT_EQ(awaitValue(prom, "sum(up)", "2"), "2") << p.err();
  // The sum spans every label set: 3 requests + 2 noted events = 5, while outcome="routed" below
  // must give 3.
  EXPECT_EQ(awaitValue(prom, "sum(brask_dispatcher_events_received_total)", std::to_string(kRequests + kNoted)),
            std::to_string(kRequests + kNoted));
  EXPECT_EQ(
      awaitValue(prom, R"(sum(brask_dispatcher_events_received_total{outcome="routed"}))", std::to_string(kRequests)),
      std::to_string(kRequests));
  // Every routed request reached the listener as a dispatch.
  EXPECT_EQ(awaitValue(prom, R"(brask_listener_events_received_total{event="dispatch"})", std::to_string(kRequests)),
            std::to_string(kRequests));
  EXPECT_EQ(awaitValue(prom, R"(brask_listener_wakeup_lines_total{outcome="written"})", std::to_string(kRequests)),
            std::to_string(kRequests));

  // Prometheus stops first, so neither service is being scraped while it shuts down; the
  // dispatcher stops before the listener it routes to.
  p.signal(SIGTERM);
  p.wait(30);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(20).exitCode, 0);
  w.signal(SIGTERM);
  EXPECT_EQ(w.wait(20).exitCode, 0);
}

}  // namespace
}  // namespace brask::testing
