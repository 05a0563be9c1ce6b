// `brask logs`: the LogQL selector and the order of the checks, the range
// query's URL and window, the merge of streams by timestamp, the local
// --grep, and --follow: in-process with a short interval and a stop the test
// pulls, and as the built binary ending on SIGINT and SIGTERM, even with a
// request in flight.
#include <brask/site_defaults.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "cluster/logs.h"
#include "core/http.h"
#include "fakes/fake_server.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"

namespace brask::cluster {
namespace {

using fakes::FakeAnswer;
using fakes::FakeRequest;
using fakes::FakeServer;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr const char* kRangePath = "/loki/api/v1/query_range";
const system_clock::time_point kNow{seconds(1'700'000'000)};
constexpr std::int64_t kNowNano = 1'700'000'000'000'000'000;

// A Loki answer with the given streams (JSON objects, comma-separated).
std::string lokiAnswer(const std::string& streams) {
  return R"({"status":"success","data":{"resultType":"streams","result":[)" + streams + R"(],"stats":{}}})";
}

const std::string kTwoStreams =
    lokiAnswer(R"({"stream":{"namespace":"agents","pod":"kube-slot-1-0","container":"agent"},
                   "values":[["300","third\n"],["100","first"]]},
                  {"stream":{"pod":"forgejo-0","container":"forgejo"},
                   "values":[["200","second ERROR\r\n"],["300","fourth, same instant as third\n\n"]]})");

// A context whose clock reads kNow, then one second later at every reading.
struct ClockContext {
  std::istringstream in;
  std::ostringstream out, err;
  MapEnv env;
  std::atomic<int> readings{0};
  Context ctx{in,
              out,
              err,
              env,
              [] { return Result<std::string>("workstation"); },
              [] { return Result<std::string>("/"); },
              [this] { return kNow + seconds(readings++); },
              {},
              http::newClient,
              process::runProcess};
};

LogsOptions options(const std::string& lokiURL) {
  LogsOptions o;
  o.namespace_ = "agents";
  o.lokiURL = lokiURL;
  return o;
}

TEST(ClusterLogsQuery, Selectors) {
  struct Case {
    const char* ns;
    const char* pod;
    const char* container;
    const char* grep;
    const char* want;
  } cases[] = {
      {"agents", "kube-slot-.*", "", "error", R"({namespace="agents", pod=~"kube-slot-.*"} |~ "error")"},
      {"", "forgejo-0", "", "", R"({pod="forgejo-0"})"},
      {"", "", "agent", "", R"({container="agent"})"},
      {"", "web.1", "", "", R"({pod=~"web.1"})"},
      {"", "a|b", "", "", R"({pod=~"a|b"})"},
      {"", "^web$", "", "", R"({pod=~"^web$"})"},
      {"", "x{2}", "", "", R"({pod=~"x{2}"})"},
      {"dev", "forgejo-0", "forgejo", "", R"({namespace="dev", pod="forgejo-0", container="forgejo"})"},
      {"we\"ird\\ns", "", "", "say \"hi\"", R"({namespace="we\"ird\\ns"} |~ "say \"hi\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    LogsOptions o;
    o.namespace_ = c.ns;
    o.pod = c.pod;
    o.container = c.container;
    o.grep = c.grep;
    auto q = buildLogQLQuery(o);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(*q, c.want);
  }
}

// Each check ends the command with its message before any request, in the
// order: matcher, --since, --grep.
TEST(ClusterLogsQuery, CheckOrder) {
  FakeServer loki;
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"--since", "1x", "--grep", "["}, "at least one of --namespace, --pod, or --container is required"},
      {{"-n", "agents", "--since", "1x", "--grep", "["},
       R"(invalid duration "1x" (use e.g. 15m, 1h, 2h30m): time: unknown unit "x" in duration "1x")"},
      {{"-c", "agent", "--since", "", "--grep", "("},
       R"(invalid duration "" (use e.g. 15m, 1h, 2h30m): time: invalid duration "")"},
      {{"-p", "web", "--grep", "[a"}, "invalid --grep regex: error parsing regexp: missing closing ]: `[a`"},
      {{"-p", "web", "--grep", "a**"},
       "invalid --grep regex: error parsing regexp: invalid nested repetition operator: `**`"},
      {{"-p", "web", "--grep", "a)"}, "invalid --grep regex: error parsing regexp: unexpected ): `a)`"},
  };
  testing::CommandHarness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> argv = {"logs", "--loki-url", loki.url()};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto r = h.run(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(loki.requests().empty());
}

TEST(ClusterLogsQuery, RangeURL) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://loki:3100",
       "http://loki:3100/loki/api/v1/"
       "query_range?direction=forward&end=20&limit=7&query=%7Bpod%3D%22a+b%22%7D&start=10"},
      // Nothing is trimmed.
      {"http://loki:3100/",
       "http://loki:3100//loki/api/v1/"
       "query_range?direction=forward&end=20&limit=7&query=%7Bpod%3D%22a+b%22%7D&start=10"},
      // The base's own query is kept, merged and sorted with ours, and our
      // keys replace its own (the appended path lands in its last value).
      {"http://loki:3100?org=a&limit=1",
       "http://loki:3100?direction=forward&end=20&limit=7&org=a&query=%7Bpod%3D%22a+b%22%7D&start=10"},
      {"http://[::1]:3100",
       "http://[::1]:3100/loki/api/v1/query_range?direction=forward&end=20&limit=7&query=%7Bpod%3D%"
       "22a+b%22%7D&start=10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto u = lokiRangeURL(c.base, R"({pod="a b"})", 10, 20, 7);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(*u, c.want);
  }

  struct Bad {
    const char* base;
    const char* want;
  } bad[] = {
      {"http://loki:31x0", R"(parse "http://loki:31x0/loki/api/v1/query_range": invalid port ":31x0" after host)"},
      {"http://lo\nki", "parse \"http://lo\\nki/loki/api/v1/query_range\": net/url: invalid control character in URL"},
      {"://loki", R"(parse "://loki/loki/api/v1/query_range": missing protocol scheme)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.base);
    auto u = lokiRangeURL(c.base, "{}", 1, 2, 3);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(ClusterLogsQuery, StreamsMergedByTimestamp) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> want;
  } cases[] = {
      {"equal timestamps keep stream then value order; newlines",
       kTwoStreams,
       {"[kube-slot-1-0][agent] first", "[forgejo-0][forgejo] second ERROR\r", "[kube-slot-1-0][agent] third",
        "[forgejo-0][forgejo] fourth, same instant as third"}},
      {"prefix only when a label is there",
       lokiAnswer(R"({"stream":{"app":"x"},"values":[["2","bare"]]},
                     {"stream":{"container":"c"},"values":[["1","no pod"]]})"),
       {"[][c] no pod", "bare"}},
      {"unreadable timestamps count as 0",
       lokiAnswer(
           R"({"stream":{"pod":"p","container":"c"},"values":[["5","five"],["x","bad"],["99999999999999999999","huge"]]})"),
       {"[p][c] bad", "[p][c] huge", "[p][c] five"}},
      {"no data", R"({"status":"success"})", {}},
      {"null result", R"({"data":{"result":null}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = decodeLokiStreams(c.answer);
    ASSERT_TRUE(lines) << lines.error().message();
    EXPECT_EQ(*lines, c.want);
  }
  // Enough equal timestamps that a sort which is not stable shows it.
  std::string a, b;
  std::vector<std::string> want = {"[b][] early"};
  for (int i = 0; i < 40; ++i) {
    a += fmt::format(R"({}["7","a{}"])", i ? "," : "", i);
    b += fmt::format(R"(["7","b{}"],)", i);
  }
  for (int i = 0; i < 40; ++i) want.push_back(fmt::format("[a][] a{}", i));
  for (int i = 0; i < 40; ++i) want.push_back(fmt::format("[b][] b{}", i));
  auto many = decodeLokiStreams(lokiAnswer(R"({"stream":{"pod":"a"},"values":[)" + a + R"(]},
                                             {"stream":{"pod":"b"},"values":[)" +
                                           b + R"(["1","early"]]})"));
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(*many, want);

  auto bad = decodeLokiStreams(R"({"data":{"result":[{"values":[[1,"x"]]}]}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(json: cannot unmarshal number into field "values" of type string)");
}

TEST(ClusterLogsCommand, RequestWindowAndOutput) {
  FakeServer loki;
  loki.on("GET", kRangePath, FakeAnswer::json(200, kTwoStreams));
  ClockContext c;
  LogsOptions o = options(loki.url());
  o.pod = "kube-slot-.*";
  o.since = "1h30m";
  o.limit = 50;
  ASSERT_TRUE(runLogs(c.ctx, o));
  EXPECT_EQ(c.out.str(),
            "[kube-slot-1-0][agent] first\n[forgejo-0][forgejo] second ERROR\r\n[kube-slot-1-0][agent] third\n"
            "[forgejo-0][forgejo] fourth, same instant as third\n");
  auto reqs = loki.requests("GET", kRangePath);
  ASSERT_EQ(reqs.size(), 1u);
  const std::int64_t start = kNowNano - 5400LL * 1'000'000'000;
  EXPECT_EQ(reqs[0].query, "direction=forward&end=" + std::to_string(kNowNano) +
                               "&limit=50&query=%7Bnamespace%3D%22agents%22%2C+pod%3D~%22kube-slot-.%2A%22%7D&start=" +
                               std::to_string(start));
  EXPECT_EQ(reqs[0].header("Authorization"), "");
}

TEST(ClusterLogsCommand, GrepRunsOnThePrintedText) {
  FakeServer loki;
  loki.on("GET", kRangePath, FakeAnswer::json(200, kTwoStreams));
  testing::CommandHarness h;
  // The prefix counts: "forgejo" appears only in the prefixes of one stream.
  auto r = h.run({"logs", "-n", "agents", "--grep", "forgejo\\]", "--loki-url", loki.url()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[forgejo-0][forgejo] second ERROR\r\n[forgejo-0][forgejo] fourth, same instant as third\n");
  EXPECT_EQ(loki.requests().at(0).queryParam("query"), R"({namespace="agents"} |~ "forgejo\\]")");

  // Lines came back but the local filter dropped them all: nothing at all.
  r = h.run({"logs", "-n", "agents", "--grep", "^nomatch", "--loki-url", loki.url()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");

  loki.on("GET", kRangePath, FakeAnswer::json(200, lokiAnswer("")));
  r = h.run({"logs", "-n", "agents", "--grep", "x", "--loki-url", loki.url()});
  EXPECT_EQ(r.out, "No logs found.\n");
}

TEST(ClusterLogsCommand, QueryErrors) {
  FakeServer loki;
  std::string gone;
  {
    FakeServer closed;
    gone = closed.url();
  }
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string url;
    const char* wantPrefix;
  } cases[] = {
      {"status", FakeAnswer::text(400, "parse error at line 1\n"), loki.url(), "loki HTTP 400: parse error at line 1"},
      {"undecodable", FakeAnswer::json(200, "{"), loki.url(), "parsing response: "},
      {"unreachable", FakeAnswer{}, gone, "loki request: Get \""},
  };
  testing::CommandHarness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loki.on("GET", kRangePath, c.answer);
    auto r = h.run({"logs", "-p", "forgejo-0", "--loki-url", c.url});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.message.starts_with(c.wantPrefix)) << r.message;
    EXPECT_EQ(r.out, "");
  }
}

// Runs the follow loop on another thread with a short interval until the
// fake has answered `requests` requests, then stops it as a signal would.
struct FollowRun {
  ClockContext c;
  followStop stop;
  Result<void> result;

  void run(const LogsOptions& o, const FakeServer& loki, std::size_t requests) {
    LogsOptions f = o;
    f.follow = true;
    std::thread loop([&] { result = runLogs(c.ctx, f, {.interval = std::chrono::milliseconds(5), .stop = &stop}); });
    // One more request than asked for: the answers to those were printed.
    EXPECT_TRUE(loki.waitForRequests(requests + 1));
    stop.request();
    loop.join();
  }
};

// The window that request `i` asked for, as [start, end] in whole seconds
// relative to kNow.
std::pair<std::int64_t, std::int64_t> window(const FakeRequest& r) {
  auto sec = [](const std::string& ns) { return (std::stoll(ns) - kNowNano) / 1'000'000'000; };
  return {sec(r.queryParam("start")), sec(r.queryParam("end"))};
}

TEST(ClusterLogsFollow, EmptyFirstWindowPollsFromItsEnd) {
  FakeServer loki;
  std::atomic<int> n{0};
  loki.on("GET", kRangePath, [&n](const FakeRequest&) {
    switch (n++) {
      case 0: return FakeAnswer::json(200, lokiAnswer(""));
      case 1: return FakeAnswer::text(502, "bad gateway\n");
      default:
        return FakeAnswer::json(200, lokiAnswer(R"({"stream":{"pod":"p","container":"c"},"values":[["1","new"]]})"));
    }
  });
  FollowRun f;
  f.run(options(loki.url()), loki, 3);
  ASSERT_TRUE(f.result) << f.result.error().message();
  auto reqs = loki.requests();
  ASSERT_GE(reqs.size(), 3u);
  // The first window ends at the first reading; each poll starts where the
  // last ended, a failed one included, sharing the boundary instant.
  EXPECT_EQ(window(reqs[0]), std::make_pair(std::int64_t{-900}, std::int64_t{0}));
  EXPECT_EQ(window(reqs[1]), std::make_pair(std::int64_t{0}, std::int64_t{1}));
  EXPECT_EQ(window(reqs[2]), std::make_pair(std::int64_t{1}, std::int64_t{2}));
  // Nothing for the empty first window, not even "No logs found.".
  EXPECT_TRUE(f.c.out.str().starts_with("[p][c] new\n")) << f.c.out.str();
  EXPECT_TRUE(f.c.err.str().starts_with("loki poll error: loki HTTP 502: bad gateway\n")) << f.c.err.str();
}

TEST(ClusterLogsFollow, FirstLinesMoveTheStartToNow) {
  FakeServer loki;
  std::atomic<int> n{0};
  loki.on("GET", kRangePath,
          [&n](const FakeRequest&) { return FakeAnswer::json(200, n++ == 0 ? kTwoStreams : lokiAnswer("")); });
  FollowRun f;
  f.run(options(loki.url()), loki, 2);
  ASSERT_TRUE(f.result) << f.result.error().message();
  auto reqs = loki.requests();
  // Readings: 0 the first window's end, 1 the next start, 2 the tick.
  EXPECT_EQ(window(reqs[1]), std::make_pair(std::int64_t{1}, std::int64_t{2}));
  EXPECT_EQ(f.c.out.str(),
            "[kube-slot-1-0][agent] first\n[forgejo-0][forgejo] second ERROR\r\n[kube-slot-1-0][agent] third\n"
            "[forgejo-0][forgejo] fourth, same instant as third\n");
}

TEST(ClusterLogsFollow, FirstQueryErrorEndsTheCommand) {
  FakeServer loki;
  loki.on("GET", kRangePath, FakeAnswer::text(500, "down"));
  ClockContext c;
  followStop stop;
  LogsOptions o = options(loki.url());
  o.follow = true;
  auto r = runLogs(c.ctx, o, {.interval = std::chrono::milliseconds(5), .stop = &stop});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "loki HTTP 500: down");
  EXPECT_EQ(loki.requests().size(), 1u);
}

// The built binary: a signal between polls, and one while Loki holds a
// poll's answer back, each end the command with success.
class ClusterLogsBinary : public ::testing::Test {
 protected:
  testing::ProcessOptions env() const { return {.env = testing::baseEnv(testing::makeTempDir("brask-logs-home"))}; }
  FakeServer loki_;
};

TEST_F(ClusterLogsBinary, FollowEndsOnSigint) {
  std::atomic<int> n{0};
  loki_.on("GET", kRangePath,
           [&n](const FakeRequest&) { return FakeAnswer::json(200, n++ == 0 ? kTwoStreams : lokiAnswer("")); });
  testing::BackgroundProcess p({BRASK_BINARY, "logs", "-n", "agents", "-f", "--loki-url", loki_.url()}, env());
  ASSERT_TRUE(p.waitForOut("same instant as third\n"));
  ASSERT_TRUE(loki_.waitForRequests(2));
  p.signal(SIGINT);
  auto r = p.wait(10);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(r.out.starts_with("[kube-slot-1-0][agent] first\n")) << r.out;
  EXPECT_EQ(r.err, "");
}

// The first query or a poll held back far longer than the request time-out:
// the signal abandons it and the command ends quietly.
TEST_F(ClusterLogsBinary, SigtermAbandonsARequestInFlight) {
  for (int held : {0, 1}) {
    SCOPED_TRACE(held == 0 ? "first query" : "poll");
    FakeServer loki;
    std::atomic<int> n{0};
    loki.on("GET", kRangePath, [&n, held](const FakeRequest&) {
      FakeAnswer a = FakeAnswer::json(200, lokiAnswer(""));
      if (n++ == held) a.delay = std::chrono::minutes(5);
      return a;
    });
    testing::BackgroundProcess p({BRASK_BINARY, "logs", "-p", "web", "--follow", "--loki-url", loki.url()}, env());
    ASSERT_TRUE(loki.waitForRequests(held + 1));
    p.signal(SIGTERM);
    auto r = p.wait(10);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ClusterLogsHelp, Golden) {
  testing::CommandHarness h;
  auto r = h.run({"logs", "--help"});
  ASSERT_EQ(r.exitCode, 0);
  // The default is a build setting; the golden names it.
  const std::string site = site::kLokiURL;
  ASSERT_NE(r.out.find(site), std::string::npos);
  testing::expectGolden("cluster/logs_help.txt", r.out.replace(r.out.find(site), site.size(), "<site Loki URL>"));
}

}  // namespace
}  // namespace brask::cluster
