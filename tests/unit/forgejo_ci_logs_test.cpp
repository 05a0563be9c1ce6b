// `ci logs` and the CI client: the run table's durations and cuts, log file
// paths, every listing mode against an HTTPS fake Forgejo, the task search's
// paging, and task logs read through a fake kubectl and the real zstd.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/process.h"
#include "core/timefmt.h"
#include "forgejo/ci_logs.h"
#include "forgejo_ci_fixture.h"
#include "support/fake_kubectl.h"
#include "support/golden.h"
#include "support/process.h"

namespace brask::forgejo {
namespace {

using namespace citest;
using fakes::FakeAnswer;
using fakes::FakeRequest;

timefmt::Time at(const char* rfc3339) {
  if (*rfc3339 == '\0') return {};
  auto t = timefmt::parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(timefmt::Time{});
}

TEST(CiLogsTables, Duration) {
  struct Case {
    const char* created;
    const char* updated;
    const char* want;
  } cases[] = {
      {"2026-01-05T10:00:00Z", "2026-01-05T10:00:45Z", "45s"},
      {"2026-01-05T10:00:00Z", "2026-01-05T10:01:15Z", "1m15s"},
      {"2026-01-05T10:00:00Z", "2026-01-05T11:02:05Z", "1h02m05s"},
      {"2026-01-05T10:00:00Z", "2026-01-09T14:00:00Z", "100h00m00s"},
      {"2026-01-05T10:00:00Z", "2026-01-05T10:00:00.4Z", "0s"},
      {"2026-01-05T10:00:00Z", "2026-01-05T10:00:00.5Z", "1s"},  // a half second rounds up
      {"2026-01-05T10:00:00Z", "2026-01-05T10:00:59.5Z", "1m00s"},
      {"2026-01-05T10:00:00.4Z", "2026-01-05T10:00:00Z", "0s"},    // rounds to zero, not below
      {"2026-01-05T10:00:01Z", "2026-01-05T10:00:00Z", "-"},       // negative
      {"2026-01-05T10:00:00Z", "2026-01-05T10:00:00Z", "-"},       // equal
      {"2026-01-05T10:00:00Z", "2026-01-05T11:00:00+01:00", "-"},  // the same instant
      {"", "2026-01-05T10:00:00Z", "-"},                           // never created
      {"2026-01-05T10:00:00Z", "", "-"},                           // never updated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.created) + " .. " + c.updated);
    workflowRun r;
    r.Created = at(c.created);
    r.Updated = at(c.updated);
    EXPECT_EQ(r.duration(), c.want);
  }
}

// Refs past 14 bytes and titles past 40 bytes are cut, never inside a
// character, and columns are padded by characters.
TEST(CiLogsTables, RunTableCuts) {
  struct Case {
    const char* ref;
    const char* title;
    const char* row;
  } cases[] = {
      {"main", "Fix the build", "7      success      1m15s     main           push       Fix the build\n"},
      {"feature/abcdef", "0123456789012345678901234567890123456789",
       "7      success      1m15s     feature/abcdef push       0123456789012345678901234567890123456789\n"},
      {"feature/abcdefg", "0123456789012345678901234567890123456789X",
       "7      success      1m15s     feature/abcde\u2026 push       012345678901234567890123456789012345678\u2026\n"},
      // The 13th byte falls inside an "é", the 39th inside a "日".
      {"feat/x\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "0123456789012345678901234567890123456\u65e5\u672c",
       "7      success      1m15s     feat/x\u00e9\u00e9\u00e9\u2026     push       "
       "0123456789012345678901234567890123456\u2026\n"},
      {"r\u00e9l", "\u00e9t\u00e9", "7      success      1m15s     r\u00e9l            push       \u00e9t\u00e9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    workflowRun r;
    r.IndexInRepo = 7;
    r.Status = "success";
    r.Event = "push";
    r.PrettyRef = c.ref;
    r.Title = c.title;
    r.Created = at("2026-01-05T10:00:00Z");
    r.Updated = at("2026-01-05T10:01:15Z");
    std::ostringstream out;
    printRuns(out, {r});
    const std::string text = out.str();
    ASSERT_EQ(text.substr(0, text.find('\n') + 1), "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n");
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), c.row);
  }
}

TEST(CiLogsTables, LogFilePath) {
  struct Case {
    std::int64_t task;
    const char* want;
  } cases[] = {
      {255, "/data/gitea/actions_log/owner/name/ff/255.log.zst"},
      {256, "/data/gitea/actions_log/owner/name/00/256.log.zst"},
      {1326, "/data/gitea/actions_log/owner/name/2e/1326.log.zst"},
  };
  for (const auto& c : cases) EXPECT_EQ(logFilePath("/data/gitea/actions_log", "owner/name", c.task), c.want);
  // The prefix is taken as given.
  EXPECT_EQ(logFilePath("/logs/", "o/r", 1), "/logs//o/r/01/1.log.zst");
}

TEST(CiHelp, Goldens) {
  struct Case {
    std::vector<std::string> argv;
    const char* golden;
  } cases[] = {
      {{"ci", "logs", "--help"}, "ci/logs_help.txt"},
      {{"ci", "status", "--help"}, "ci/status_help.txt"},
      {{"ci", "workflow", "list", "--help"}, "ci/workflow_list_help.txt"},
      {{"ci", "workflow", "run", "--help"}, "ci/workflow_run_help.txt"},
  };
  testing::CommandHarness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto r = h.run(c.argv);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    testing::expectGolden(c.golden, r.out);
  }
}

// --- listing runs ---------------------------------------------------------------

const std::vector<RunSpec> kMainRuns = {
    {.id = 901, .index = 864, .title = "Bump the toolchain", .status = "running", .updated = "2026-01-05T10:00:00Z"},
    {.id = 900,
     .index = 863,
     .prettyref = "release/2026-01-hotfix",
     .title = "Release the January hotfix with the new packaging scripts",
     .status = "failure",
     .updated = "2026-01-05T11:02:05Z"},
    {.id = 899, .index = 862, .event = "schedule"},
};

class CiLogs : public CiFixture {};

TEST_F(CiLogs, ListsTheRunsOfABranch) {
  srv.on("GET", kRunsPath, FakeAnswer::json(200, runsAnswer(kMainRuns)));
  struct Case {
    std::vector<std::string> args;
    const char* query;
  } cases[] = {
      {{}, "ref=refs%2Fheads%2Fmain&limit=20"},
      {{"--branch", "feat/x y"}, "ref=refs%2Fheads%2Ffeat%2Fx+y&limit=20"},
      {{"--task", "1326"}, "ref=refs%2Fheads%2Fmain&limit=20"},  // a task without --logs is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    srv.clearRequests();
    auto args = c.args;
    args.insert(args.begin(), "logs");
    auto r = ci(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    testing::expectGolden("ci/runs_main.txt", r.out);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, c.query);
    EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  }

  srv.on("GET", kRunsPath, FakeAnswer::json(200, R"({"total_count":0,"workflow_runs":[]})"));
  auto none = ci({"logs"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "no runs found\n");
}

TEST_F(CiLogs, PullRequestRunsAreTheBranchRunsThenThePRRuns) {
  srv.on("GET", "/api/v1/repos/o/r/pulls/42", FakeAnswer::json(200, R"({"number":42,"head":{"ref":"feat/x"}})"));
  srv.on("GET", kRunsPath, [](const FakeRequest& req) {
    if (req.queryParam("ref") == "refs/heads/feat/x")
      return FakeAnswer::json(200, runsAnswer({{.id = 11, .index = 71, .prettyref = "feat/x", .title = "push two"},
                                               {.id = 10, .index = 70, .prettyref = "feat/x", .title = "push one"}}));
    // The 50 most recent runs of any ref, newest first.
    return FakeAnswer::json(
        200, runsAnswer({{.id = 15, .index = 75, .prettyref = "#42", .title = "pr three", .event = "pull_request"},
                         {.id = 14, .index = 74, .prettyref = "#420", .title = "another PR"},
                         {.id = 13, .index = 73, .prettyref = "#41", .title = "another PR"},
                         {.id = 11, .index = 71, .prettyref = "#42", .title = "listed already"},
                         {.id = 12, .index = 72, .prettyref = "#42", .title = "pr one", .event = "pull_request"}}));
  });
  auto r = ci({"logs", "--pr", "42"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("ci/runs_pr.txt", r.out);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/r/pulls/42");
  EXPECT_EQ(reqs[1].query, "ref=refs%2Fheads%2Ffeat%2Fx&limit=20");
  EXPECT_EQ(reqs[2].query, "limit=50");

  // A branch given with the PR skips the PR lookup.
  srv.clearRequests();
  r = ci({"logs", "--pr", "42", "--branch", "feat/x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("ci/runs_pr.txt", r.out);
  EXPECT_TRUE(srv.requests("GET", "/api/v1/repos/o/r/pulls/42").empty());
}

// --- tasks --------------------------------------------------------------------

// A tasks endpoint serving `pages` (the run number of each task), 1-based;
// pages past the end are empty.
void serveTasks(fakes::FakeServer& srv, std::vector<std::vector<std::int64_t>> pages) {
  srv.on("GET", "/api/v1/repos/o/r/actions/tasks", [pages](const FakeRequest& req) {
    EXPECT_EQ(req.queryParam("limit"), "50");
    const std::size_t page = std::stoul(req.queryParam("page"));
    json::Value list = json::Value::array();
    if (page >= 1 && page <= pages.size()) {
      std::int64_t id = 2000 + static_cast<std::int64_t>(page) * 100;
      for (std::int64_t run : pages[page - 1]) {
        json::Value t = json::Value::object();
        t["id"] = id++;
        t["name"] = "job";
        t["run_number"] = run;
        t["status"] = "success";
        list.push_back(std::move(t));
      }
    }
    json::Value answer = json::Value::object();
    answer["workflow_runs"] = std::move(list);
    return FakeAnswer::json(200, json::write(answer));
  });
}

std::vector<std::int64_t> fill(std::size_t n, std::int64_t run) { return std::vector<std::int64_t>(n, run); }

std::vector<std::int64_t> operator+(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(CiLogs, TaskSearchStopRules) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> pages;
    std::size_t wantPages;
    std::size_t wantFound;
  } cases[] = {
      {"a short page ends it", {fill(50, 863), {862, 862, 861}}, 2, 2},
      {"an empty page ends it", {fill(50, 862)}, 2, 50},
      {"a last task more than 100 runs below ends it", {fill(49, 900) + fill(1, 761), fill(50, 862)}, 1, 0},
      {"exactly 100 below reads on", {fill(49, 900) + fill(1, 762), fill(10, 862)}, 2, 10},
      {"ten pages at most", std::vector<std::vector<std::int64_t>>(12, fill(50, 870)), 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clearRequests();
    serveTasks(srv, c.pages);
    auto client = newCiLogsClient(host(), "o/r", "tok");
    auto tasks = client.tasksForRun(862);
    ASSERT_TRUE(tasks) << tasks.error().message();
    EXPECT_EQ(tasks->size(), c.wantFound);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), c.wantPages);
    for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].query, fmt::format("limit=50&page={}", i + 1));
  }

  // Past those points the run has no tasks as far as the command can tell.
  serveTasks(srv, {fill(49, 900) + fill(1, 761), fill(50, 862)});
  auto r = ci({"logs", "--run", "862"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "no tasks found for run 862\n");
}

TEST_F(CiLogs, ListsTheTasksOfARun) {
  srv.on("GET", "/api/v1/repos/o/r/actions/tasks", FakeAnswer::json(200, R"({"workflow_runs":[
      {"id":1328,"name":"deploy","run_number":863,"status":"waiting"},
      {"id":1327,"name":"test","run_number":862,"status":"failure","head_branch":"main","display_title":"t"},
      {"id":1326,"name":"build \u65e5\u672c","run_number":862,"status":"success"}]})"));
  srv.on("GET", kRunsPath, FakeAnswer::json(200, runsAnswer({{.id = 899, .index = 862, .status = "failure"}})));
  auto r = ci({"logs", "--run", "862"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("ci/run_tasks.txt", r.out);
  EXPECT_EQ(srv.requests("GET", kRunsPath).at(0).query, "run_number=862&limit=1");

  // Without the run's own line when the run cannot be read.
  srv.on("GET", kRunsPath, FakeAnswer::json(500, "boom"));
  r = ci({"logs", "--run", "862"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("TASK_ID  STATUS       NAME\n")) << r.out;
}

// --- task logs ------------------------------------------------------------------

class CiTaskLogs : public CiFixture {
 protected:
  CiTaskLogs() {
    // kubectl exec … -- cat PATH serves PATH from the fixtures folder, and
    // fails as kubectl does when the file is missing.
    kubectl.respond(R"([ "$1 $8" = "exec cat" ] || exit 2
f="$FIXTURES$9"
if [ -f "$f" ]; then cat "$f"; exit 0; fi
echo "cat: $9: No such file or directory" >&2
echo "command terminated with exit code 1" >&2
exit 1)");
  }

  // Stores `data` at `podPath` inside the fake pod, compressed by the real
  // zstd unless `compress` is false.
  void putFile(const std::string& podPath, const std::string& data, bool compress = true) {
    std::string bytes = data;
    if (compress) {
      auto z = process::runProcess({.argv = {"zstd", "-q", "-c"}, .input = data});
      ASSERT_TRUE(z && z->success());
      bytes = z->out;
    }
    const std::filesystem::path p = kubectl.fixtures() + podPath;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  testing::FakeKubectl kubectl;
  testing::ScopedEnv path_{"PATH", kubectl.pathValue()};
};

TEST_F(CiTaskLogs, OneTaskPrintsItsLogAsItIs) {
  putFile("/logs/o/r/2e/1326.log.zst", "step 1\nstep 2 \u2713");
  putFile("/logs/o/r/2f/1327.log.zst", "not zstd at all", /*compress=*/false);
  const std::vector<std::string> pod = {"--namespace", "ci",  "--deployment", "fj",
                                        "--container", "web", "--log-prefix", "/logs"};
  struct Case {
    const char* task;
    const char* wantOut;
    const char* wantErr;
  } cases[] = {
      {"1326", "step 1\nstep 2 \u2713", ""},
      {"99", "", "kubectl exec cat /logs/o/r/63/99.log.zst: exit status 1"},
      {"1327", "", "zstd decompress: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    auto args = pod;
    args.insert(args.begin(), {"logs", "--task", c.task, "--logs", "--run", "5"});
    auto r = ci(args);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.message, c.wantErr);
    EXPECT_EQ(r.exitCode, *c.wantErr ? 1 : 0);
  }
  // Logs come from the pod alone; the API is never asked.
  EXPECT_TRUE(srv.requests().empty());
  auto calls = kubectl.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"exec", "-n", "ci", "deployment/fj", "-c", "web", "--", "cat",
                                                     "/logs/o/r/2e/1326.log.zst"}));
  EXPECT_EQ(calls[0].input, "");
}

TEST_F(CiTaskLogs, AWholeRunSkipsALogItCannotRead) {
  putFile("/data/gitea/actions_log/o/r/2e/1326.log.zst", "built\n");
  putFile("/data/gitea/actions_log/o/r/30/1328.log.zst", "deployed");
  srv.on("GET", "/api/v1/repos/o/r/actions/tasks", FakeAnswer::json(200, R"({"workflow_runs":[
      {"id":1328,"name":"deploy","run_number":862,"status":"success"},
      {"id":1327,"name":"test","run_number":862,"status":"failure"},
      {"id":1326,"name":"build","run_number":862,"status":"success"}]})"));
  auto r = ci({"logs", "--run", "862", "--logs"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "=== Task 1328: deploy [success] ===\n"
            "deployed\n"
            "=== Task 1327: test [failure] ===\n"
            "=== Task 1326: build [success] ===\n"
            "built\n\n");
  EXPECT_EQ(r.err,
            "cat: /data/gitea/actions_log/o/r/2f/1327.log.zst: No such file or directory\n"
            "command terminated with exit code 1\n"
            "  error fetching logs: kubectl exec cat /data/gitea/actions_log/o/r/2f/1327.log.zst: exit status 1\n");
  EXPECT_EQ(kubectl.calls().size(), 3u);
}

// --- failures -------------------------------------------------------------------

TEST_F(CiLogs, Failures) {
  struct Case {
    const char* name;
    FakeAnswer runs;
    const char* wantErr;
  } cases[] = {
      // The body is reported whole, its newline included.
      {"status 400", FakeAnswer::json(400, "{\"message\":\"bad ref\"}\n"),
       "fetching runs: HTTP 400: {\"message\":\"bad ref\"}\n"},
      {"empty body", FakeAnswer::json(200, ""), "fetching runs: EOF"},
      {"cut short", FakeAnswer::json(200, "{\"workflow_runs\":["), "fetching runs: unexpected EOF"},
      {"wrong type", FakeAnswer::json(200, R"({"workflow_runs":"x"})"),
       "fetching runs: json: cannot unmarshal string into field \"workflow_runs\" of type array"},
      {"bad time", FakeAnswer::json(200, R"({"workflow_runs":[{"id":1,"created":"yesterday"}]})"),
       "fetching runs: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as "
       "\"2006\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.on("GET", kRunsPath, c.runs);
    auto r = ci({"logs"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.wantErr);
  }

  // The answer is read as a stream: text after the value is ignored.
  srv.on("GET", kRunsPath, FakeAnswer::json(200, R"({"workflow_runs":[]} and more)"));
  EXPECT_EQ(ci({"logs"}).out, "no runs found\n");

  srv.on("GET", "/api/v1/repos/o/r/pulls/7", FakeAnswer::json(404, "{\"message\":\"not found\"}"));
  EXPECT_EQ(ci({"logs", "--pr", "7"}).message, "fetching PR: HTTP 404: {\"message\":\"not found\"}");
  srv.on("GET", "/api/v1/repos/o/r/pulls/7", FakeAnswer::json(200, R"({"head":"feat/x"})"));
  EXPECT_EQ(ci({"logs", "--pr", "7"}).message,
            "fetching PR: json: cannot unmarshal string into field \"head\" of type object");
  srv.on("GET", "/api/v1/repos/o/r/actions/tasks", FakeAnswer::text(500, "boom"));
  EXPECT_EQ(ci({"logs", "--run", "3"}).message, "fetching tasks: HTTP 500: boom");

  // The host is used as given: a trailing "/" doubles the one before "api".
  srv.allowUnmatched();
  srv.clearRequests();
  auto r = h.run({"ci", "logs", "--host", host() + "/", "--repo", "o/r"});
  EXPECT_EQ(r.message, "fetching runs: HTTP 404: 404 page not found\n");
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].path, "//api/v1/repos/o/r/actions/runs");

  // No token: the resolver's own error, before any request.
  testing::CommandHarness bare;
  bare.env.set("HOME", testing::makeTempDir("brask-ci-home"));
  EXPECT_EQ(bare.run({"ci", "logs", "--host", host()}).message, "no token found; set FORGEJO_TOKEN or configure tea");
}

}  // namespace
}  // namespace brask::forgejo
