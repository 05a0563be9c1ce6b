// `brask issue` and `brask comment` through the real command tree against a
// recording Forgejo over HTTPS: requests, outputs, errors and the order in
// which arguments, body and credentials are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fakes/fake_forgejo.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"
#include "support/terminal.h"

namespace brask::forgejo {
namespace {

using fakes::FakeAnswer;
using testing::CommandHarness;
using testing::CommandRun;

// The arguments are pasted in without JSON escaping, so callers must pass text that is already
// escaped: "Steps:\\n1. run" in a test becomes a line break once parsed. The html_url is fixed to
// o/r whatever repository is asked for, which is why the outputs for tenvik/brask show o/r links.
std::string issueJSON(int number, const std::string& title, const std::string& body = "",
                      const std::string& login = "ann") {
  return R"({"number":)" + std::to_string(number) + R"(,"title":")" + title + R"(","state":"open","body":")" + body +
         R"(","user":{"login":")" + login +
         R"("},"created_at":"2024-03-01T23:30:00-02:00","html_url":"https://forge/o/r/issues/)" +
         std::to_string(number) + R"(","labels":[]})";
}

// Status 128 is git's answer outside a repository, so this text is only right while the harness
// runs in a directory that belongs to no checkout.
const std::string kNoRepo =
    "--repo not set and could not infer from git remote: git remote get-url origin: exit status 128";
const std::string kNoToken =
    "no Forgejo token found; set FORGEJO_TOKEN, run 'brask forgejo provision --save', or configure tea";

class IssueCommand : public ::testing::Test {
 protected:
  fakes::FakeForgejo forge_;
  CommandHarness h_;

  IssueCommand() {
    // The token comes from the environment, and HOME points to a fresh directory so that
    // credentials saved on the machine cannot be picked up. The test that unsets the token relies
    // on this to get kNoToken.
    h_.env.set("FORGEJO_TOKEN", "tok");
    h_.env.set("HOME", testing::makeTempDir("brask-issue-home"));
    h_.cwd = testing::makeTempDir("brask-issue-nogit");  // no checkout: no repository to infer
  }
  // Runs `COMMAND... --host FAKE ARGS...` where the command is one word
  // (comment) or two (issue view).
  CommandRun run(std::vector<std::string> cmd, std::vector<std::string> args) {
    // The host goes after the command words and before the arguments, so each test reaches the
    // fake without naming it.
    cmd.insert(cmd.end(), {"--host", forge_.host()});
    cmd.insert(cmd.end(), args.begin(), args.end());
    return h_.run(cmd);
  }
  // Returns an empty request when nothing was recorded, so a check fails on its comparison instead
  // of calling back() on an empty vector.
  fakes::FakeRequest last() {
    auto reqs = forge_.srv.requests();
    return reqs.empty() ? fakes::FakeRequest{} : reqs.back();
  }
};

TEST_F(IssueCommand, View) {
  forge_.srv.on("GET", "/api/v1/repos/tenvik/brask/issues/112",
                FakeAnswer::json(200, issueJSON(112, "Flaky test", "Steps:\\n1. run")));
  forge_.srv.on(
      "GET", "/api/v1/repos/tenvik/brask/issues/112/comments",
      FakeAnswer::json(
          200, R"([{"id":5,"body":"seen it","user":{"login":"bob"},"created_at":"2024-03-02T01:05:00+05:30"}])"));
  // Dates keep the offset of their own timestamp: 23:30 at -02:00 is already March 2 in UTC but is
  // shown as 2024-03-01.
  const std::string head =
      "# #112 Flaky test (open)\n\n@ann · 2024-03-01 · https://forge/o/r/issues/112\n\nSteps:\n1. run\n";
  auto r = run({"issue", "view"}, {"tenvik/brask", "112"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, head);
  EXPECT_EQ(last().header("Authorization"), "token tok");

  // The repository may be given by flag in place of the first argument; the remaining argument is
  // then the number.
  r = run({"issue", "view"}, {"112", "--repo", "tenvik/brask", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The comment's time also stays in its own offset: 01:05 at +05:30 would be 19:35 on the day
  // before in UTC.
  EXPECT_EQ(r.out, head + "\n---\n**@bob** · 2024-03-02 01:05\n\nseen it\n");
  EXPECT_EQ(last().query, "");  // the endpoint takes no page size

  // As JSON: the issue, and its comments when asked for.
  r = run({"issue", "view"}, {"tenvik/brask", "112", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("forgejo/issue_view.json", r.out);
  r = run({"issue", "view"}, {"tenvik/brask", "112", "--json", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("forgejo/issue_view_comments.json", r.out);

  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/3", FakeAnswer::json(200, issueJSON(3, "No body")));
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/3/comments", FakeAnswer::json(200, R"({"oops":1})"));
  r = run({"issue", "view"}, {"o/r", "3", "--comments"});
  // The issue is printed before the comments are decoded, so it stays on standard output although
  // the command then fails.
  EXPECT_EQ(r.out, "# #3 No body (open)\n\n@ann · 2024-03-01 · https://forge/o/r/issues/3\n\n_(no body)_\n");
  EXPECT_EQ(r.message,
            "fetching comments: parsing response: json: cannot unmarshal object into Go value of type []issueComment");
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/3/comments", FakeAnswer::text(502, " bad gateway "));
  EXPECT_EQ(run({"issue", "view"}, {"o/r", "3", "--comments"}).message,
            "fetching comments: Forgejo returned HTTP 502: bad gateway");

  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/4", FakeAnswer::json(404, "{\"message\":\"not found\"}\n"));
  EXPECT_EQ(run({"issue", "view"}, {"o/r", "4"}).message, R"(Forgejo returned HTTP 404: {"message":"not found"})");
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/5", FakeAnswer::json(200, R"({"created_at":"yesterday"})"));
  // The date is checked while the answer is parsed, so a bad one fails the whole command. Only the
  // start of the message is compared.
  EXPECT_TRUE(run({"issue", "view"}, {"o/r", "5"}).message.starts_with("parsing response: parsing time \"yesterday\""));
}

TEST_F(IssueCommand, ListTableAndJSON) {
  // The titles are 49, 50 and 51 bytes long, around the width at which the table may have to
  // shorten them. The last has only 47 characters, since each euro sign takes three bytes, so
  // counting bytes and counting characters can differ, and a cut between bytes could split a sign.
  std::string t49(49, 'a'), t50(50, 'b');
  std::string euro = std::string(45, 'c') + "€€";  // the first € spans bytes 46-48
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues",
                FakeAnswer::json(200, "[" + issueJSON(1, t49) + "," + issueJSON(20, t50, "", "björn") + "," +
                                          issueJSON(300, euro, "", "<bot>") + "]"));
  auto r = run({"issue", "list"}, {"--repo", "o/r", "--state", "closed"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("forgejo/issue_list.txt", r.out);
  EXPECT_EQ(last().query, "type=issues&state=closed&limit=50");
  r = run({"issue", "ls"}, {"--repo", "o/r", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("forgejo/issue_list.json", r.out);
  // Without --state the query asks for open issues; the alias ls sends the same request as list.
  EXPECT_EQ(last().query, "type=issues&state=open&limit=50");

  // A null answer counts as an empty list: the table form prints a notice, while the JSON form
  // prints [] so that a reader still gets an array.
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues", FakeAnswer::json(200, "null"));
  EXPECT_EQ(run({"issue", "list"}, {"--repo", "o/r"}).out, "No issues found.\n");
  EXPECT_EQ(run({"issue", "list"}, {"--repo", "o/r", "--json"}).out, "[]\n");
  EXPECT_EQ(run({"issue", "list"}, {}).message, kNoRepo);
}

// --limit reads as many pages as it takes; a terminal is told when the
// server has more than were shown.
TEST_F(IssueCommand, ListLimit) {
  // Serves 130 numbered issues by page. With a limit of 50, page 3 starts at (3 - 1) * 50 + 1 =
  // 101 and stops at 130, the smaller of 130 and 150. A request without a page parameter gets page
  // 1.
  forge_.srv.setDefault([](const fakes::FakeRequest& r) {
    const int limit = std::stoi(r.queryParam("limit"));
    const int page = r.queryParam("page").empty() ? 1 : std::stoi(r.queryParam("page"));
    std::string list = "[";
    for (int n = (page - 1) * limit + 1; n <= std::min(130, page * limit); ++n)
      list += (list.size() > 1 ? "," : "") + issueJSON(n, "t");
    FakeAnswer a = FakeAnswer::json(200, list + "]");
    // The total lets the command report "of 130" without reading every page.
    a.headers.emplace_back("X-Total-Count", "130");
    return a;
  });
  // Runs the command with standard output and standard error as terminals, which the notice about
  // further issues depends on.
  auto onTerminal = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"issue", "list", "--host", forge_.host(), "--repo", "o/r"});
    return testing::runOnTerminals(h_, args, {1, 2});
  };
  auto r = onTerminal({"--limit", "120"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 122);  // header, rule, 120 rows
  EXPECT_EQ(r.err, "showing 120 of 130\n");
  std::vector<std::string> queries;
  for (const auto& q : forge_.srv.requests()) queries.push_back(q.query);
  // The page size stays at 50 on the last request although only 20 rows are still wanted. Asking
  // for page 3 with a limit of 20 would start at issue 41 and repeat rows already shown. The third
  // page brings 30 issues, and the surplus 10 are dropped.
  EXPECT_EQ(queries,
            (std::vector<std::string>{"type=issues&state=open&limit=50", "type=issues&state=open&limit=50&page=2",
                                      "type=issues&state=open&limit=50&page=3"}));
  forge_.srv.clearRequests();
  r = onTerminal({"--json"});
  // The default limit is 50 issues. Standard output has to parse as JSON on its own, so the notice
  // may go to standard error only.
  EXPECT_EQ(nlohmann::json::parse(r.out).size(), 50u);
  EXPECT_EQ(r.err, "showing 50 of 130\n");
  EXPECT_EQ(run({"issue", "list"}, {"--repo", "o/r"}).err, "");  // piped: nothing
  EXPECT_EQ(last().query, "type=issues&state=open&limit=50");
  EXPECT_EQ(run({"issue", "list"}, {"--repo", "o/r", "--limit", "0"}).message, "--limit must be at least 1, got 0");
}

TEST_F(IssueCommand, Create) {
  forge_.srv.on("POST", "/api/v1/repos/tenvik/brask/issues", FakeAnswer::json(201, issueJSON(9, "bug: x")));
  auto r = run({"issue", "create"}, {"tenvik/brask", "--title", "bug: x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "#9 bug: x\nhttps://forge/o/r/issues/9\n");
  // Without --body the field is still sent, as an empty string.
  EXPECT_EQ(last().body, R"({"body":"","title":"bug: x"})");
  // --stdin takes standard input as it is and ignores --body.
  h_.input = "  first\r\nsecond\n";
  ASSERT_EQ(run({"issue", "create"}, {"--repo", "tenvik/brask", "--title", "t", "--stdin", "--body", "hi"}).exitCode,
            0);
  EXPECT_EQ(last().body, R"({"body":"  first\r\nsecond\n","title":"t"})");
  // The harness still holds the earlier input, but without --stdin the text of --body is what gets
  // sent.
  ASSERT_EQ(run({"issue", "create"}, {"--repo", "tenvik/brask", "--title", "t", "--body", "<b>"}).exitCode, 0);
  EXPECT_EQ(last().body, R"({"body":"\u003cb\u003e","title":"t"})");

  EXPECT_EQ(run({"issue", "create"}, {"--title", "t"}).message, kNoRepo);
  EXPECT_EQ(run({"issue", "create"}, {"a/b", "c/d", "--title", "t"}).message,
            "accepts between 0 and 1 arg(s), received 2");
  forge_.srv.on("POST", "/api/v1/repos/tenvik/brask/issues", FakeAnswer::json(403, "no\n"));
  EXPECT_EQ(run({"issue", "create"}, {"tenvik/brask", "--title", "t"}).message, "Forgejo returned HTTP 403: no");
}

TEST_F(IssueCommand, CommentPrintsOnlyTheNewID) {
  // The ID is larger than 32 bits can hold, so a narrower integer type anywhere between parsing
  // and printing would change the output.
  forge_.srv.on("POST", "/api/v1/repos/tenvik/brask/issues/42/comments",
                FakeAnswer::json(201, R"({"id":90000000001,"body":"hi","user":{"login":"brask-bot-1"}})"));
  auto r = run({"comment"}, {"tenvik/brask", "42", "--body", "hi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "90000000001\n");
  EXPECT_EQ(last().body, R"({"body":"hi"})");
  // Standard input as it is, white space only included.
  for (std::string input : {"multi\nline\n", "   \n"}) {
    h_.input = input;
    ASSERT_EQ(run({"comment"}, {"42", "--repo", "tenvik/brask", "--stdin"}).exitCode, 0);
    // White space alone is a valid body and is sent unchanged. Only an input of length zero is
    // refused, as the next test shows.
    EXPECT_EQ(last().body, R"({"body":")" + std::string(input == "   \n" ? "   \\n" : "multi\\nline\\n") + R"("})");
  }
}

TEST_F(IssueCommand, CommentChecksBeforeLookingForAToken) {
  // Without any token: each failure below comes before the token lookup.
  h_.env.unset("FORGEJO_TOKEN");
  h_.input = "never read";
  // The rows pin the order of the checks. Only the row with a valid repository, number and body
  // gets as far as kNoToken; the others fail earlier with their own message, even though the token
  // is missing for them too.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string want;
  } cases[] = {
      {{"42", "--body", "hi"}, "", kNoRepo},
      {{"o/r", "0", "--body", "hi"}, "", R"(issue must be a positive integer, got "0")"},
      {{"o/r", "x1", "--body", "hi"}, "", R"(issue must be a positive integer, got "x1")"},
      {{"o/r", "42", "--stdin", "--body", "hi"}, "ignored", "--body and --stdin are mutually exclusive"},
      {{"o/r", "42", "--stdin"}, "", "comment body is empty; use --body or --stdin"},
      {{"o/r", "42"}, "", "comment body is empty; use --body or --stdin"},
      {{"o/r", "42", "--body", "hi"}, "", kNoToken},
      {{"a", "b", "c"}, "", "accepts between 1 and 2 arg(s), received 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    h_.input = c.input;
    EXPECT_EQ(run({"comment"}, c.args).message, c.want);
  }
  // The repository is resolved before the number is read, for issues too.
  EXPECT_EQ(run({"issue", "view"}, {"x"}).message, kNoRepo);
  // With the repository given, the same bad number is now what the command complains about.
  EXPECT_EQ(run({"issue", "view"}, {"o/r", "x"}).message, R"(issue must be a positive integer, got "x")");
  // None of these runs may contact the server, since each fails while its arguments, body or
  // credentials are being checked.
  EXPECT_TRUE(forge_.srv.requests().empty());
}

// Needs neither the fake server nor a token, because --help prints its text without running the
// command.
TEST(IssueHelp, Goldens) {
  CommandHarness h;
  testing::expectGolden("cli/issue_list_help.txt", h.run({"issue", "list", "--help"}).out);
  testing::expectGolden("forgejo/comment_help.txt", h.run({"comment", "--help"}).out);
}

}  // namespace
}  // namespace brask::forgejo
