// `brask pr` through the real command tree against a recording Forgejo over
// HTTPS: the exact requests, the printed tables and JSON, each error and its
// wrapping, the order of checks and the token each call runs under.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_forgejo.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"

namespace brask::forgejo {
namespace {

using fakes::FakeAnswer;
using testing::CommandHarness;
using testing::CommandRun;

std::string prJSON(int number, const std::string& title, const std::string& state = "open",
                   const std::string& body = "") {
  return R"({"number":)" + std::to_string(number) + R"(,"title":")" + title + R"(","state":")" + state +
         R"(","body":")" + body + R"(","html_url":"https://forge/tenvik/brask/pulls/)" + std::to_string(number) +
         R"(","user":{"login":"brask-bot-1","id":9},"head":{"ref":"feat/x"},"base":{"ref":"main"},)"
         R"("created_at":"2024-03-01T14:05:09+01:00","mergeable":true})";
}

void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", dir});
  auto r = testing::runProcess(args, {.env = testing::baseEnv(dir)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// A checkout of tenvik/brask on branch feat/x.
std::string checkout() {
  std::string dir = testing::makeTempDir("brask-pr-repo");
  git(dir, {"init", "-q", "-b", "feat/x"});
  git(dir, {"remote", "add", "origin", "git@forgejo.example.org:tenvik/brask.git"});
  git(dir, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "one"});
  return dir;
}

class PRCommand : public ::testing::Test {
 protected:
  fakes::FakeForgejo forge_;
  CommandHarness h_;

  PRCommand() {
    h_.env.set("FORGEJO_TOKEN", "tok");
    h_.env.set("HOME", testing::makeTempDir("brask-pr-home"));
  }
  // Runs `pr SUBCOMMAND --host FAKE ARGS...`.
  CommandRun pr(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--host", forge_.host()});
    args.insert(args.begin(), "pr");
    return h_.run(args);
  }
  fakes::FakeRequest only() {
    auto reqs = forge_.srv.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? fakes::FakeRequest{} : reqs[0];
  }
};

TEST_F(PRCommand, CreateSendsTheBodyAndPrintsTheNewPR) {
  forge_.srv.on("POST", "/api/v1/repos/tenvik/brask/pulls", FakeAnswer::json(201, prJSON(7, "feat: x")));
  h_.cwd = checkout();
  auto r = pr({"create", "--title", "feat: x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "#7 feat: x\nhttps://forge/tenvik/brask/pulls/7\n");
  auto req = only();
  EXPECT_EQ(req.header("Authorization"), "token tok");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"base":"main","body":"","head":"feat/x","title":"feat: x"})");

  // The body: --stdin wins over everything, then --body-file, then --body.
  std::string file = h_.cwd + "/body.md";
  std::ofstream(file) << "from <file>\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string wantBody;
  } cases[] = {
      {{"--stdin", "--body", "x", "--body-file", file}, "line 1\n  line 2\n\n", R"("body":"line 1\n  line 2\n\n")"},
      {{"--body-file", file, "--body", "x"}, "", R"("body":"from \u003cfile\u003e\n")"},
      {{"--body", "a & b", "--head", "other", "--base", "dev"}, "", R"("body":"a \u0026 b")"},
  };
  for (const auto& c : cases) {
    forge_.srv.clearRequests();
    h_.input = c.input;
    auto args = c.args;
    args.insert(args.begin(), {"create", "--title", "t"});
    ASSERT_EQ(pr(args).exitCode, 0);
    EXPECT_NE(only().body.find(c.wantBody), std::string::npos) << only().body;
  }
  EXPECT_EQ(only().body, R"({"base":"dev","body":"a \u0026 b","head":"other","title":"t"})");
}

TEST_F(PRCommand, CreateFailures) {
  std::string repo = checkout();
  git(repo, {"checkout", "-q", "--detach"});
  forge_.srv.on("POST", "/api/v1/repos/tenvik/brask/pulls",
                FakeAnswer::json(422, "{\"message\":\"head branch is empty\"}\n"));
  h_.cwd = repo;
  // A detached HEAD sends an empty head and the server's refusal comes back.
  auto r = pr({"create", "--title", "t"});
  EXPECT_EQ(r.message, R"(create PR: Forgejo returned HTTP 422: {"message":"head branch is empty"})");
  EXPECT_NE(only().body.find(R"("head":"")"), std::string::npos);

  forge_.srv.on("POST", "/api/v1/repos/tenvik/brask/pulls", FakeAnswer::json(201, "[1]"));
  EXPECT_EQ(pr({"create", "--title", "t", "--head", "h"}).message,
            "parsing response: json: cannot unmarshal array into Go value of type pullRequest");
  EXPECT_EQ(pr({"create", "--title", "t", "--body-file", "/nonexistent/b.md"}).message,
            "reading /nonexistent/b.md: open /nonexistent/b.md: no such file or directory");
  // Outside a checkout the head cannot be found once the repository is named.
  h_.cwd = testing::makeTempDir("brask-pr-nogit");
  EXPECT_EQ(pr({"create", "--title", "t", "--repo", "o/r"}).message,
            "--head not set and could not determine current branch: exit status 128");
  EXPECT_EQ(pr({"create"}).message, "required flag(s) \"title\" not set");
}

TEST_F(PRCommand, ListTableAndJSON) {
  // Titles of 39 and 40 bytes, one cut inside a character, and code points
  // that pad as one column each.
  std::string t39(39, 'a'), t40(40, 'b');
  std::string accented = std::string(35, 'c') + "é<&>";  // é spans bytes 36-37
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls",
                FakeAnswer::json(200, "[" + prJSON(1, t39) + "," + prJSON(22, t40, "closed") + "," +
                                          prJSON(333, accented, "ouvért") + "]"));
  auto r = pr({"list", "--repo", "o/r", "--state", "all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("forgejo/pr_list.txt", r.out);
  EXPECT_EQ(only().query, "state=all&limit=20");

  forge_.srv.clearRequests();
  r = pr({"ls", "--repo", "o/r", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("forgejo/pr_list.json", r.out);
  EXPECT_EQ(only().query, "state=open&limit=20");

  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, "[]"));
  EXPECT_EQ(pr({"list", "--repo", "o/r"}).out, "No pull requests found.\n");
  EXPECT_EQ(pr({"list", "--repo", "o/r", "--json"}).out, "[]\n");

  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, R"([{"number":"1"}])"));
  EXPECT_EQ(pr({"list", "--repo", "o/r"}).message,
            R"(parsing response: json: cannot unmarshal string into field "number" of type int64)");
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(404, "{\"message\":\"GetRepo\"}\n"));
  EXPECT_EQ(pr({"list", "--repo", "o/r"}).message, R"(Forgejo returned HTTP 404: {"message":"GetRepo"})");
}

TEST_F(PRCommand, ViewWithAndWithoutComments) {
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls/7", FakeAnswer::json(200, prJSON(7, "Fix it", "open", "Body\\nhere")));
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/7/comments",
                FakeAnswer::json(
                    200, R"([{"id":1,"body":"first","user":{"login":"ann"},"created_at":"2024-03-01T23:59:00-05:00"},)"
                         R"({"id":2,"body":"second\n","user":{"login":"bob"},"created_at":"2024-03-02T00:01:30Z"}])"));
  auto r = pr({"view", "+7", "--repo", "o/r"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string head =
      "# #7 Fix it (open)\n\n@brask-bot-1 · feat/x → main · https://forge/tenvik/brask/pulls/7\n\nBody\nhere\n";
  EXPECT_EQ(r.out, head);
  EXPECT_EQ(only().path, "/api/v1/repos/o/r/pulls/7");

  r = pr({"view", "7", "--repo", "o/r", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            head + "\n---\n**@ann** · 2024-03-01 23:59\n\nfirst\n\n---\n**@bob** · 2024-03-02 00:01\n\nsecond\n\n");
  EXPECT_EQ(forge_.srv.requests().back().query, "limit=50");

  // No body, no comments.
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls/8", FakeAnswer::json(200, prJSON(8, "Empty")));
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/8/comments", FakeAnswer::json(200, "[]"));
  r = pr({"view", "8", "--repo", "o/r", "--comments"});
  EXPECT_EQ(r.out,
            "# #8 Empty (open)\n\n@brask-bot-1 · feat/x → main · https://forge/tenvik/brask/pulls/8\n\n_(no body)_\n");

  // The pull request is printed before a comments failure.
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/8/comments", FakeAnswer::text(500, "boom\n"));
  r = pr({"view", "8", "--repo", "o/r", "--comments"});
  EXPECT_TRUE(r.out.starts_with("# #8 Empty (open)"));
  EXPECT_EQ(r.message, "fetching comments: Forgejo returned HTTP 500: boom");
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/8/comments", FakeAnswer::json(200, "{}"));
  EXPECT_EQ(pr({"view", "8", "--repo", "o/r", "--comments"}).message,
            "parsing comments: json: cannot unmarshal object into Go value of type []issueComment");
}

TEST_F(PRCommand, MergeAndClose) {
  forge_.srv.on("POST", "/api/v1/repos/o/r/pulls/5/merge", FakeAnswer::text(200, ""));
  forge_.srv.on("PATCH", "/api/v1/repos/o/r/pulls/5", FakeAnswer::json(201, "not even json"));
  auto r = pr({"merge", "5", "--repo", "o/r", "--style", "rebase"});
  EXPECT_EQ(r.out, "PR #5 merged.\n");
  EXPECT_EQ(only().body, R"({"Do":"rebase"})");
  forge_.srv.clearRequests();
  EXPECT_EQ(pr({"merge", "5", "--repo", "o/r"}).out, "PR #5 merged.\n");
  EXPECT_EQ(only().body, R"({"Do":"squash"})");
  forge_.srv.clearRequests();
  r = pr({"close", "5", "--repo", "o/r"});
  EXPECT_EQ(r.out, "PR #5 closed.\n");
  EXPECT_EQ(only().method, "PATCH");
  EXPECT_EQ(only().body, R"({"state":"closed"})");

  forge_.srv.on("POST", "/api/v1/repos/o/r/pulls/5/merge",
                FakeAnswer::json(405, "{\"message\":\"Please try again later\"}\n"));
  forge_.srv.on("PATCH", "/api/v1/repos/o/r/pulls/5", FakeAnswer::json(403, "forbidden"));
  EXPECT_EQ(pr({"merge", "5", "--repo", "o/r"}).message,
            R"(merge PR #5: Forgejo returned HTTP 405: {"message":"Please try again later"})");
  EXPECT_EQ(pr({"close", "5", "--repo", "o/r"}).message, "close PR #5: Forgejo returned HTTP 403: forbidden");
}

TEST_F(PRCommand, OrderOfChecks) {
  // Outside a checkout and without any token: the number is checked first,
  // then the repository, then the token.
  h_.cwd = testing::makeTempDir("brask-pr-nogit");
  h_.env.unset("FORGEJO_TOKEN");
  const std::string noRepo =
      "--repo not set and could not infer from git remote: git remote get-url origin: exit status 128";
  const std::string noToken =
      "no Forgejo token found; set FORGEJO_TOKEN, run 'brask forgejo provision --save', or configure tea";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"view", "0"}, R"(PR number must be a positive integer, got "0")"},
      {{"merge", "--", "-3"}, R"(PR number must be a positive integer, got "-3")"},
      {{"close", "abc"}, R"(PR number must be a positive integer, got "abc")"},
      {{"view", "12abc"}, R"(PR number must be a positive integer, got "12abc")"},
      {{"view", " 7"}, R"(PR number must be a positive integer, got " 7")"},
      {{"view", "99999999999999999999"}, R"(PR number must be a positive integer, got "99999999999999999999")"},
      {{"view", "7"}, noRepo},
      {{"list"}, noRepo},
      {{"create", "--title", "t"}, noRepo},
      {{"list", "--repo", "o/r"}, noToken},
      {{"view", "7", "--repo", "o/r"}, noToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = pr(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.want);
  }
  EXPECT_TRUE(forge_.srv.requests().empty());
}

TEST_F(PRCommand, TokenComesFromEnvironmentThenSlotThenTea) {
  const std::string home = testing::makeTempDir("brask-pr-tokens");
  h_.env.set("HOME", home);
  h_.env.set("BRASK_SLOT", "brask-slot-2");
  h_.env.set("BRASK_CREDENTIALS_PATH", home + "/credentials.json");
  std::ofstream(home + "/credentials.json")
      << R"({"brask-slot-2":{"forgejo_token":"slot-token"},"brask-slot-3":{"matrix_token":"m"}})";
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, "[]"));

  ASSERT_EQ(pr({"list", "--repo", "o/r"}).exitCode, 0);
  EXPECT_EQ(only().header("Authorization"), "token tok");  // FORGEJO_TOKEN wins
  forge_.srv.clearRequests();
  h_.env.unset("FORGEJO_TOKEN");
  ASSERT_EQ(pr({"list", "--repo", "o/r"}).exitCode, 0);
  EXPECT_EQ(only().header("Authorization"), "token slot-token");

  // A slot without a Forgejo token falls through to tea's login for the
  // host. Tea matches bare host names, so this fake must sit on port 443.
  std::unique_ptr<fakes::FakeServer> tls;
  try {
    tls = std::make_unique<fakes::FakeServer>(fakes::FakeServer::Scheme::https, 443);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 443 is not ours here: " << e.what();
  }
  tls->on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, "[]"));
  std::filesystem::create_directories(home + "/.config/tea");
  std::ofstream(home + "/.config/tea/config.yml")
      << "logins:\n"
         "  - name: other\n    url: https://forgejo.example.org\n    token: wrong\n"
         "  - name: local\n    url: https://localhost:3000\n    token: tea-token\n";
  h_.env.set("BRASK_SLOT", "brask-slot-3");
  auto r = h_.run({"pr", "list", "--repo", "o/r", "--host", "localhost"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(tls->requests().size(), 1u);
  EXPECT_EQ(tls->requests()[0].header("Authorization"), "token tea-token");
}

TEST(PRHelp, GlobalFlagsInEverySubcommand) {
  CommandHarness h;
  testing::expectGolden("forgejo/pr_create_help.txt", h.run({"pr", "create", "--help"}).out);
  testing::expectGolden("forgejo/pr_merge_help.txt", h.run({"pr", "merge", "--help"}).out);
  for (const char* sub : {"list", "view", "close"})
    EXPECT_NE(h.run({"pr", sub, "--help"}).out.find("Global Flags:\n      --host string"), std::string::npos) << sub;
}

}  // namespace
}  // namespace brask::forgejo
