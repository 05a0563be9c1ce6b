// `ci status`: reading the run index, the wait's exits (a finished run, the
// deadline, a failed poll) on a clock the test moves, the exit status and
// error layout of the real command, the client's time-out against a server
// that never answers, and the live line that only a terminal gets.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "forgejo/ci_status.h"
#include "forgejo_ci_fixture.h"
#include "support/golden.h"
#include "support/process.h"

namespace brask::forgejo {
namespace {

using namespace std::chrono_literals;
using namespace citest;
using fakes::FakeAnswer;
using fakes::FakeRequest;

TEST(CiStatusIndex, ReadsTheLeadingInteger) {
  struct Case {
    const char* arg;
    std::int64_t want;
    const char* wantErr;  // "" for success
  } cases[] = {
      {"12", 12, ""},
      {"12abc", 12, ""},
      {"  +7 ", 7, ""},
      {"-3", -3, ""},
      {"007", 7, ""},
      {"abc", 0, "expected integer"},
      {"-", 0, "expected integer"},
      {"  ", 0, "unexpected EOF"},
      {"99999999999999999999", 0, "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = scanRunIndex(c.arg);
    if (*c.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantErr);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Answers run 12's lookups with `statuses` in turn, the last one repeated:
// "" answers an empty list, "500" a server error.
std::shared_ptr<std::atomic<int>> serveStatuses(fakes::FakeServer& srv, std::vector<std::string> statuses) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  srv.on("GET", kRunsPath, [statuses, polls](const FakeRequest& req) {
    EXPECT_EQ(req.query, "run_number=12&limit=1");
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(polls->fetch_add(1)), statuses.size() - 1);
    if (statuses[i] == "500") return FakeAnswer::text(500, "boom");
    if (statuses[i].empty()) return FakeAnswer::json(200, runsAnswer({}));
    return FakeAnswer::json(200, runsAnswer({{.id = 99, .index = 12, .status = statuses[i]}}));
  });
  return polls;
}

// runStatus on a clock that moves 1 ms at every look and jumps by each sleep.
class CiStatusWait : public CiFixture {
 protected:
  Result<void> wait(const StatusOptions& base, std::string_view arg) {
    StatusOptions opts = base;
    opts.host = host();
    opts.repo = "o/r";
    return runStatus(ctx_, opts, arg, [this](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    });
  }

  std::vector<std::chrono::nanoseconds> sleeps;
  bool terminal = false;
  std::ostringstream out, err;

 private:
  std::istringstream in_;
  MapEnv env_{{"FORGEJO_TOKEN", "tok"}};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1'800'000'000s);
  Context ctx_{in_,
               out,
               err,
               env_,
               [] { return Result<std::string>("workstation"); },
               [] { return Result<std::string>("/"); },
               [this] { return now_ += 1ms; },
               [this](int fd) { return terminal && fd == 2; },
               http::newClient,
               process::runProcess};
};

TEST_F(CiStatusWait, Exits) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    std::chrono::nanoseconds timeout;
    const char* wantOut;
    const char* wantErr;  // "" for success
    int wantPolls;
  } cases[] = {
      {"success at the first poll", {"success"}, 1h, "success\n", "", 1},
      {"skipped at the first poll", {"skipped"}, 1h, "skipped\n", "run 12: skipped", 1},
      {"polled until done", {"waiting", "running", "blocked", "success"}, 1h, "success\n", "", 4},
      {"failed after polling", {"running", "failure"}, 1h, "failure\n", "run 12: failure", 2},
      {"cancelled", {"cancelled"}, 1h, "cancelled\n", "run 12: cancelled", 1},
      {"no time at all", {"running"}, 0s, "", "timed out after 0s waiting for run 12 (last status: running)", 1},
      // The deadline is looked at only after a poll, so the last poll
      // comes a little after it.
      {"deadline", {"running"}, 1min, "", "timed out after 1m0s waiting for run 12 (last status: running)", 5},
      {"no such run", {""}, 1h, "", "fetching run 12: run 12 not found", 1},
      {"server error mid-wait", {"running", "500"}, 1h, "", "fetching run 12: HTTP 500: boom", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    sleeps.clear();
    auto polls = serveStatuses(srv, c.statuses);
    auto r = wait({.interval = 15s, .timeout = c.timeout}, "12");
    EXPECT_EQ(out.str(), c.wantOut);
    EXPECT_EQ(r ? "" : r.error().message(), c.wantErr);
    EXPECT_EQ(polls->load(), c.wantPolls);
    // One pause of the interval between two polls, none after the last.
    EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>(static_cast<std::size_t>(c.wantPolls - 1), 15s));
  }
  EXPECT_EQ(err.str(), "");  // not a terminal: no live line
}

// --json prints the finished run in place of its status word; the exit
// status is the same.
TEST_F(CiStatusWait, JSONOfTheFinishedRun) {
  srv.on("GET", kRunsPath, [](const FakeRequest&) {
    return FakeAnswer::json(200, runsAnswer({{.id = 99,
                                              .index = 12,
                                              .prettyref = "#42",
                                              .title = "Fix <the> build & more",
                                              .status = "failure",
                                              .event = "pull_request",
                                              .created = "2026-01-05T11:00:00+01:00"}}));
  });
  StatusOptions opts;
  opts.json = true;
  auto r = wait(opts, "12");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run 12: failure");
  testing::expectGolden("ci/status_run.json", out.str());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(CiStatusWait, LiveLineOnATerminalIsClearedBeforeTheEnd) {
  terminal = true;
  serveStatuses(srv, {"running", "success"});
  ASSERT_TRUE(wait({.interval = 2s}, "12"));
  EXPECT_EQ(out.str(), "success\n");
  EXPECT_EQ(err.str(),
            "\r\x1b[Krun 12: running (waited 0s)"
            "\r\x1b[Krun 12: running (waited 1s)"
            "\r\x1b[Krun 12: running (waited 2s)"
            "\r\x1b[K");

  // A failing wait clears it too, before the error is printed.
  err.str("");
  serveStatuses(srv, {"running", "500"});
  EXPECT_FALSE(wait({.interval = 1s}, "12"));
  EXPECT_EQ(err.str(), "\r\x1b[Krun 12: running (waited 0s)\r\x1b[Krun 12: running (waited 1s)\r\x1b[K");
}

class CiStatusCommand : public CiFixture {};

TEST_F(CiStatusCommand, ExitStatusAndErrorsWithoutUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* status;
    int wantExit;
    const char* wantOut;
    const char* wantErr;
  } cases[] = {
      {"success", {"12"}, "success", 0, "success\n", ""},
      {"trailing text ignored", {"12abc"}, "success", 0, "success\n", ""},
      {"skipped", {"12"}, "skipped", 1, "skipped\n", "Error: run 12: skipped\nrun 12: skipped\n"},
      {"not a number",
       {"abc"},
       "success",
       1,
       "",
       "Error: invalid run index \"abc\": expected integer\ninvalid run index \"abc\": expected integer\n"},
      {"two arguments",
       {"12", "13"},
       "success",
       1,
       "",
       "Error: accepts 1 arg(s), received 2\n"
       "accepts 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveStatuses(srv, {c.status});
    auto args = c.args;
    args.insert(args.begin(), "status");
    auto r = ci(args);
    EXPECT_EQ(r.exitCode, c.wantExit);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, c.wantErr);
  }
}

// A server that accepts and never answers: the client's own time-out ends
// the wait, whatever --timeout says (takes 15 seconds).
TEST_F(CiStatusCommand, AServerThatNeverAnswersIsBounded) {
  srv.on("GET", kRunsPath, FakeAnswer{.status = 200, .body = runsAnswer({{.index = 12}}), .delay = 120s});
  auto r = ci({"status", "12", "--timeout", "1s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.message, fmt::format("fetching run 12: Get \"https://{}/api/v1/repos/o/r/actions/runs?run_number=12&"
                                   "limit=1\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                                   "headers)",
                                   host()));
}

// The built binary with standard error on a pseudo-terminal and standard
// output in a file: returns (standard output, what the terminal showed).
std::pair<std::string, std::string> runOnATerminal(const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env) {
  const std::string outPath = testing::makeTempDir("brask-pty") + "/out";
  std::vector<std::string> argvS = {BRASK_BINARY};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  for (const auto& [k, v] : env) envS.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  std::string shown;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      shown.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has gone
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  std::ifstream in(outPath);
  std::stringstream out;
  out << in.rdbuf();
  return {out.str(), shown};
}

TEST_F(CiStatusCommand, LiveLineOnlyOnATerminal) {
  auto env = testing::baseEnv(testing::makeTempDir("brask-ci-home"));
  env["FORGEJO_TOKEN"] = "tok";
  env["SSL_CERT_FILE"] = fakes::TestCA::shared().caFile();
  const std::vector<std::string> args = {"ci",     "status", "12",         "--host", host(),
                                         "--repo", "o/r",    "--interval", "300ms"};

  serveStatuses(srv, {"running", "success"});
  auto [out, shown] = runOnATerminal(args, env);
  EXPECT_EQ(out, "success\n");
  EXPECT_TRUE(shown.starts_with("\r\x1b[Krun 12: running (waited 0s)")) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;

  serveStatuses(srv, {"running", "success"});
  auto piped = testing::runProcess(
      [&] {
        std::vector<std::string> a = {BRASK_BINARY};
        a.insert(a.end(), args.begin(), args.end());
        return a;
      }(),
      {.env = env});
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.out, "success\n");
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace brask::forgejo
