// `brask pr` through the real command tree against a recording Forgejo over
// HTTPS: the exact requests, the printed tables and JSON, each error and its
// wrapping, the order of checks and the token each call runs under.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/json.h"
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

// Builds one pull request as Forgejo would send it. Title, state and body are spliced in
// unescaped, so a caller must pass text that is already valid inside a JSON string: the C++
// literal "Body\\nhere" puts the two characters \n into the JSON, and the client decodes them to a
// line break. A bare quote or line break would make the answer unparsable. The number goes into
// both the number field and html_url, so the two agree.
std::string prJSON(int number, const std::string& title, const std::string& state = "open",
                   const std::string& body = "") {
  return R"({"number":)" + std::to_string(number) + R"(,"title":")" + title + R"(","state":")" + state +
         R"(","body":")" + body + R"(","html_url":"https://forge/tenvik/brask/pulls/)" + std::to_string(number) +
         R"(","user":{"login":"brask-bot-1","id":9},"head":{"ref":"feat/x"},"base":{"ref":"main"},)"
         R"("created_at":"2024-03-01T14:05:09+01:00","mergeable":true})";
}

// Runs git inside dir and reports its standard error when it fails. The function returns void
// because ASSERT_EQ needs that; a failure leaves this helper but does not stop the caller.
void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", dir});
  auto r = testing::runProcess(args, {.env = testing::baseEnv(dir)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// A checkout of tenvik/brask on branch feat/x.
std::string checkout() {
  // The branch name given to init becomes the default --head, and the SSH remote is what
  // "tenvik/brask" is inferred from. The remote's host plays no part in where requests go, since
  // the tests pass --host.
  std::string dir = testing::makeTempDir("brask-pr-repo");
  git(dir, {"init", "-q", "-b", "feat/x"});
  git(dir, {"remote", "add", "origin", "git@forgejo.example.org:tenvik/brask.git"});
  // A branch without a commit has no HEAD to resolve or detach from, so one empty commit is made.
  // The identity is given on the command line so that the commit does not depend on a git
  // configuration being present.
  git(dir, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "one"});
  return dir;
}

// Ties a recording Forgejo to a command harness. Each TEST_F gets a fresh fixture, so routes,
// recorded requests and environment changes do not carry over to the next test, but within a test
// they pile up until replaced or cleared.
class PRCommand : public ::testing::Test {
 protected:
  fakes::FakeForgejo forge_;
  CommandHarness h_;

  PRCommand() {
    h_.env.set("FORGEJO_TOKEN", "tok");
    // An empty home keeps the login files of whoever runs the tests out of the token lookup.
    h_.env.set("HOME", testing::makeTempDir("brask-pr-home"));
  }
  // Runs `pr SUBCOMMAND --host FAKE ARGS...`.
  CommandRun pr(std::vector<std::string> args) {
    // Expects the subcommand as the first element, so args must not be empty. The host goes right
    // behind it and not at the end, because after a "--" it would be read as a positional:
    // {"merge", "--", "-3"} becomes pr merge --host FAKE -- -3.
    args.insert(args.begin() + 1, {"--host", forge_.host()});
    args.insert(args.begin(), "pr");
    return h_.run(args);
  }
  // Returns the single request recorded since the last clearRequests(), so a test that runs
  // several commands has to clear between them. The count is checked with EXPECT because ASSERT
  // cannot be used in a function that returns a value; the empty request stands in so that a
  // missing one fails the comparison and does not index past the end.
  fakes::FakeRequest only() {
    auto reqs = forge_.srv.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? fakes::FakeRequest{} : reqs[0];
  }
};

TEST_F(PRCommand, CreateSendsTheBodyAndPrintsTheNewPR) {
  forge_.srv.on("POST", "/api/v1/repos/tenvik/brask/pulls", FakeAnswer::json(201, prJSON(7, "feat: x")));
  // The repository and the head branch are not given on the command line below, so both have to
  // come from this checkout.
  h_.cwd = checkout();
  auto r = pr({"create", "--title", "feat: x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "#7 feat: x\nhttps://forge/tenvik/brask/pulls/7\n");
  auto req = only();
  EXPECT_EQ(req.header("Authorization"), "token tok");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // Compared as a whole string, which pins the key order too. The base falls back to main, and an
  // absent body is sent as an empty string, not left out.
  EXPECT_EQ(req.body, R"({"base":"main","body":"","head":"feat/x","title":"feat: x"})");

  // The body: --stdin wins over everything, then --body-file, then --body.
  std::string file = h_.cwd + "/body.md";
  std::ofstream(file) << "from <file>\n";
  // The cases give several body sources at once to show which one wins. The first also shows that
  // standard input is sent untouched, with its indentation and both trailing line breaks.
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
    // Without this, only() would also count the requests of the previous case and of the first
    // create.
    forge_.srv.clearRequests();
    h_.input = c.input;
    auto args = c.args;
    args.insert(args.begin(), {"create", "--title", "t"});
    ASSERT_EQ(pr(args).exitCode, 0);
    EXPECT_NE(only().body.find(c.wantBody), std::string::npos) << only().body;
  }
  // The last case's request is still recorded after the loop. Its full body shows --head and
  // --base replacing the checkout's branch and the default main.
  EXPECT_EQ(only().body, R"({"base":"dev","body":"a \u0026 b","head":"other","title":"t"})");
}

TEST_F(PRCommand, CreateFailures) {
  std::string repo = checkout();
  // Leaves the checkout with a commit but no current branch. This works because checkout() has
  // made a commit to detach at.
  git(repo, {"checkout", "-q", "--detach"});
  forge_.srv.on("POST", "/api/v1/repos/tenvik/brask/pulls",
                FakeAnswer::json(422, "{\"message\":\"head branch is empty\"}\n"));
  h_.cwd = repo;
  // A detached HEAD sends an empty head and the server's refusal comes back.
  auto r = pr({"create", "--title", "t"});
  // The answer's body ends in a line break, which the message drops.
  EXPECT_EQ(r.message, R"(create PR: Forgejo returned HTTP 422: {"message":"head branch is empty"})");
  EXPECT_NE(only().body.find(R"("head":"")"), std::string::npos);

  // A success status is not enough: a 201 whose body is an array, not an object, still fails the
  // command, this time without the "create PR" prefix of the refused request.
  forge_.srv.on("POST", "/api/v1/repos/tenvik/brask/pulls", FakeAnswer::json(201, "[1]"));
  EXPECT_EQ(pr({"create", "--title", "t", "--head", "h"}).message,
            "parsing response: json: cannot unmarshal array into Go value of type pullRequest");
  EXPECT_EQ(pr({"create", "--title", "t", "--body-file", "/nonexistent/b.md"}).message,
            "reading /nonexistent/b.md: open /nonexistent/b.md: no such file or directory");
  // Outside a checkout the head cannot be found once the repository is named.
  h_.cwd = testing::makeTempDir("brask-pr-nogit");
  // --repo makes the lookup of the git remote unnecessary, so the command gets as far as asking
  // git for the branch, and the 128 is git's own exit status outside a repository.
  EXPECT_EQ(pr({"create", "--title", "t", "--repo", "o/r"}).message,
            "--head not set and could not determine current branch: exit status 128");
  // Still outside a checkout and without --repo, yet the missing flag is what gets reported, so
  // required flags are checked before git is consulted.
  EXPECT_EQ(pr({"create"}).message, "required flag(s) \"title\" not set");
}

TEST_F(PRCommand, ListTableAndJSON) {
  // Titles of 39 and 40 bytes, one cut inside a character, and code points
  // that pad as one column each.
  std::string t39(39, 'a'), t40(40, 'b');
  // 35 + 2 + 3 = 40 bytes but 39 code points, so this title is as long as t40 when counted in
  // bytes and as long as t39 when counted in characters. The <&> at its end also exercises
  // escaping in the JSON listing.
  std::string accented = std::string(35, 'c') + "é<&>";  // é spans bytes 36-37
  // The route matches on the path alone, so the same three pull requests serve both the table and
  // the JSON run below. The state "ouvért" is 7 bytes in 6 code points, which would shift the
  // columns if padding counted bytes.
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls",
                FakeAnswer::json(200, "[" + prJSON(1, t39) + "," + prJSON(22, t40, "closed") + "," +
                                          prJSON(333, accented, "ouvért") + "]"));
  auto r = pr({"list", "--repo", "o/r", "--state", "all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("forgejo/pr_list.txt", r.out);
  EXPECT_EQ(only().query, "state=all&limit=20");

  forge_.srv.clearRequests();
  // Uses the alias ls and leaves out --state, which shows the default of open.
  r = pr({"ls", "--repo", "o/r", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("forgejo/pr_list.json", r.out);
  EXPECT_EQ(only().query, "state=open&limit=20");

  // Registering the same method and path again replaces the earlier answer. An empty result is a
  // sentence in the table form but must stay a parsable empty array with --json.
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, "[]"));
  EXPECT_EQ(pr({"list", "--repo", "o/r"}).out, "No pull requests found.\n");
  EXPECT_EQ(pr({"list", "--repo", "o/r", "--json"}).out, "[]\n");

  // The number arrives as a string, so the decoder has to refuse it and name the field, not
  // convert it.
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, R"([{"number":"1"}])"));
  EXPECT_EQ(pr({"list", "--repo", "o/r"}).message,
            R"(parsing response: json: cannot unmarshal string into field "number" of type int64)");
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(404, "{\"message\":\"GetRepo\"}\n"));
  EXPECT_EQ(pr({"list", "--repo", "o/r"}).message, R"(Forgejo returned HTTP 404: {"message":"GetRepo"})");
}

TEST_F(PRCommand, ViewWithAndWithoutComments) {
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls/7", FakeAnswer::json(200, prJSON(7, "Fix it", "open", "Body\\nhere")));
  // Both views with --comments also ask for reviews; the empty lists keep these outputs to the
  // pull request and its comments.
  for (int n : {7, 8})
    forge_.srv.on("GET", fmt::format("/api/v1/repos/o/r/pulls/{}/reviews", n), FakeAnswer::json(200, "[]"));
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/7/comments",
                FakeAnswer::json(
                    200, R"([{"id":1,"body":"first","user":{"login":"ann"},"created_at":"2024-03-01T23:59:00-05:00"},)"
                         R"({"id":2,"body":"second\n","user":{"login":"bob"},"created_at":"2024-03-02T00:01:30Z"}])"));
  // A leading plus is accepted and dropped: the request goes to pulls/7.
  auto r = pr({"view", "+7", "--repo", "o/r"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Reused as the prefix of the output with comments, so adding --comments must not change what
  // comes before the first separator.
  const std::string head =
      "# #7 Fix it (open)\n\n@brask-bot-1 · feat/x → main · https://forge/tenvik/brask/pulls/7\n\nBody\nhere\n";
  EXPECT_EQ(r.out, head);
  // Without --comments neither comments nor reviews are fetched.
  EXPECT_EQ(only().path, "/api/v1/repos/o/r/pulls/7");

  r = pr({"view", "7", "--repo", "o/r", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Times are printed in the offset they came with: 23:59 at -05:00 stays on 1 March, although it
  // is already 04:59 on 2 March in UTC. A body is followed by one line break whatever it ends in,
  // so "second\n" leaves an empty line behind it.
  EXPECT_EQ(r.out,
            head + "\n---\n**@ann** · 2024-03-01 23:59\n\nfirst\n\n---\n**@bob** · 2024-03-02 00:01\n\nsecond\n\n");
  // The comments endpoint takes no page size: the first 50 are kept here.
  auto reqs = forge_.srv.requests();
  // The log was not cleared after the first view, so index 0 is that run's request and 1 to 3
  // belong to the second: the pull request, its comments, its reviews.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].path + "?" + reqs[2].query, "/api/v1/repos/o/r/issues/7/comments?");
  EXPECT_EQ(reqs[3].path + "?" + reqs[3].query, "/api/v1/repos/o/r/pulls/7/reviews?limit=50");

  // No body, no comments.
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls/8", FakeAnswer::json(200, prJSON(8, "Empty")));
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/8/comments", FakeAnswer::json(200, "[]"));
  r = pr({"view", "8", "--repo", "o/r", "--comments"});
  EXPECT_EQ(r.out,
            "# #8 Empty (open)\n\n@brask-bot-1 · feat/x → main · https://forge/tenvik/brask/pulls/8\n\n_(no body)_\n");

  // The pull request is printed before a comments failure.
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/8/comments", FakeAnswer::text(500, "boom\n"));
  r = pr({"view", "8", "--repo", "o/r", "--comments"});
  // Output and error are checked on the same run, since the text already printed has to survive
  // the failure.
  EXPECT_TRUE(r.out.starts_with("# #8 Empty (open)"));
  EXPECT_EQ(r.message, "fetching comments: Forgejo returned HTTP 500: boom");
  // A 200 with the wrong JSON type gets the prefix "parsing comments", which sets it apart from
  // the "fetching comments" of a failed status.
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/8/comments", FakeAnswer::json(200, "{}"));
  EXPECT_EQ(pr({"view", "8", "--repo", "o/r", "--comments"}).message,
            "parsing comments: json: cannot unmarshal object into Go value of type []issueComment");
}

// Comments past the 50th are not shown.
TEST_F(PRCommand, ViewShowsTheFirstFiftyComments) {
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls/7", FakeAnswer::json(200, prJSON(7, "Fix it")));
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls/7/reviews", FakeAnswer::json(200, "[]"));
  std::string list = "[";
  // The fake hands over all 60 at once, so the cut to 50 has to happen in the client. Bodies run
  // from c1 to c60, which makes it visible which ones were kept.
  for (int i = 1; i <= 60; ++i)
    list += fmt::format(R"({}{{"id":{},"body":"c{}","user":{{"login":"u"}},"created_at":"2024-03-01T10:00:00Z"}})",
                        i > 1 ? "," : "", i, i);
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/7/comments", FakeAnswer::json(200, list + "]"));
  auto r = pr({"view", "7", "--repo", "o/r", "--comments", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["comments"].size(), 50u);
  // Index 49 is the 50th comment; c50 there means the cut took the end of the list, not the
  // beginning.
  EXPECT_EQ(doc["comments"][49]["body"], "c50");
}

// The reviews come after the comments, oldest first, each with its inline
// comments on path:line, page after page; a review request is no review.
TEST_F(PRCommand, ViewShowsReviewsWithTheirComments) {
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls/7", FakeAnswer::json(200, prJSON(7, "Fix <it>", "open", "Body")));
  forge_.srv.on("GET", "/api/v1/repos/o/r/issues/7/comments",
                FakeAnswer::json(200, R"([{"id":1,"body":"first","user":{"login":"ann"},)"
                                      R"("created_at":"2024-03-01T09:00:00Z"}])"));
  // 50 reviews on the first page (49 bare approvals and one request for a
  // review), then a second page with two more, given newest first.
  std::string page1 = "[";
  // The ids run from 101 to 150 and the last entry is the review request. It counts towards the
  // page: 50 entries make a full page, so the client asks for a second one. Counting after the
  // request is dropped would give 49 and look like a short, final page.
  for (int i = 1; i <= 50; ++i) {
    std::string state = i == 50 ? "REQUEST_REVIEW" : "APPROVED";
    page1 += fmt::format(R"({}{{"id":{},"state":"{}","body":"","user":{{"login":"r{}"}},"comments_count":0,)"
                         R"("submitted_at":"2024-03-02T10:{:02}:00Z"}})",
                         i > 1 ? "," : "", 100 + i, state, i, i);
  }
  // Answers what has no route of its own; the pull request and its comments are still served by
  // the routes above. page1 is captured by value because the server belongs to the fixture and
  // outlives this test's local variables.
  forge_.srv.setDefault([page1](const fakes::FakeRequest& r) {
    // The client leaves the page parameter out for the first page, so an empty value means page 1.
    if (r.path == "/api/v1/repos/o/r/pulls/7/reviews" && r.queryParam("page").empty())
      return FakeAnswer::json(200, page1 + "]");
    // Two entries are fewer than the 50 asked for, so paging stops here. In UTC the reviews were
    // submitted at 11:00 and 10:30, so the output has to swap them.
    if (r.path == "/api/v1/repos/o/r/pulls/7/reviews" && r.queryParam("page") == "2")
      return FakeAnswer::json(
          200, R"([{"id":2,"state":"COMMENT","body":"","user":{"login":"cat"},"comments_count":1,)"
               R"("submitted_at":"2024-03-01T12:00:00+01:00"},)"
               R"({"id":1,"state":"REQUEST_CHANGES","body":"Please fix & retest.","user":{"login":"bob"},)"
               R"("comments_count":2,"submitted_at":"2024-03-01T10:30:00Z"}])");
    // Covers both sources of the line number. Comment 12 has position 0 and falls back to its
    // original_position, giving src/b.cpp:7; comment 11 has a position of 42, which wins over the
    // original 40. They arrive in the reverse of the order in which they are printed.
    if (r.path == "/api/v1/repos/o/r/pulls/7/reviews/1/comments")
      return FakeAnswer::json(200,
                              R"([{"id":12,"body":"and here","user":{"login":"bob"},"path":"src/b.cpp","position":0,)"
                              R"("original_position":7,"created_at":"2024-03-01T10:29:00Z"},)"
                              R"({"id":11,"body":"off by one","user":{"login":"bob"},"path":"src/a.cpp","position":42,)"
                              R"("original_position":40,"created_at":"2024-03-01T10:28:00Z"}])");
    if (r.path == "/api/v1/repos/o/r/pulls/7/reviews/2/comments")
      return FakeAnswer::json(200, R"([{"id":21,"body":"nit","user":{"login":"cat"},"path":"README.md",)"
                                   R"("position":3,"created_at":"2024-03-01T11:00:00Z"}])");
    // Any other path fails the view, so asking for the inline comments of an approval with a
    // comments_count of 0 would be noticed.
    return FakeAnswer::text(404, "404 page not found\n");
  });

  auto r = pr({"view", "7", "--repo", "o/r", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string approvals;
  // Stops at 49 because entry 50 is the review request, which must not be printed.
  for (int i = 1; i <= 49; ++i)
    approvals += fmt::format("\n---\n**@r{}** · 2024-03-02 10:{:02} · review APPROVED\n\n_(no body)_\n", i, i);
  // An inline comment follows its review without a "---" of its own. A review with an empty body
  // still gets the "no body" line, even when it has inline comments, as the COMMENT review shows.
  EXPECT_EQ(r.out,
            "# #7 Fix <it> (open)\n\n@brask-bot-1 · feat/x → main · https://forge/tenvik/brask/pulls/7\n\nBody\n"
            "\n---\n**@ann** · 2024-03-01 09:00\n\nfirst\n"
            "\n---\n**@bob** · 2024-03-01 10:30 · review REQUEST_CHANGES\n\nPlease fix & retest.\n"
            "\n`src/a.cpp:42` **@bob** · 2024-03-01 10:28\n\noff by one\n"
            "\n`src/b.cpp:7` **@bob** · 2024-03-01 10:29\n\nand here\n"
            "\n---\n**@cat** · 2024-03-01 12:00 · review COMMENT\n\n_(no body)_\n"
            "\n`README.md:3` **@cat** · 2024-03-01 11:00\n\nnit\n" +
                approvals);
  std::vector<std::string> asked;
  for (const auto& q : forge_.srv.requests()) asked.push_back(q.path + (q.query.empty() ? "" : "?" + q.query));
  // The inline comments of review 2 are fetched before those of review 1, the server's order, so
  // the sorting seen in the output does not govern the fetching. None of the approvals causes a
  // request.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "/api/v1/repos/o/r/pulls/7",
                       "/api/v1/repos/o/r/issues/7/comments",
                       "/api/v1/repos/o/r/pulls/7/reviews?limit=50",
                       "/api/v1/repos/o/r/pulls/7/reviews?limit=50&page=2",
                       "/api/v1/repos/o/r/pulls/7/reviews/2/comments",
                       "/api/v1/repos/o/r/pulls/7/reviews/1/comments",
                   }));

  // The same in JSON, the review requests left out here too.
  r = pr({"view", "7", "--repo", "o/r", "--comments", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  // 49 approvals and the two reviews of the second page.
  ASSERT_EQ(doc["reviews"].size(), 51u);
  // Cuts the list to the two reviews that carry inline comments, so that the golden file need not
  // hold 49 near-identical approvals.
  doc["reviews"] = nlohmann::json::array({doc["reviews"][0], doc["reviews"][1]});
  testing::expectGolden("forgejo/pr_view_comments.json", json::write(doc, 2) + "\n");
  // The golden comparison above works on a document that was parsed and written again, which loses
  // the original escaping and key order. The raw output is therefore searched for the escaped
  // angle brackets.
  EXPECT_NE(r.out.find("\"Fix \\u003cit\\u003e\""), std::string::npos) << r.out;

  // A failed review read fails the view after what was printed.
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls/7/reviews/1/comments", FakeAnswer::text(500, "boom"));
  r = pr({"view", "7", "--repo", "o/r", "--comments"});
  EXPECT_EQ(r.message, "fetching reviews: Forgejo returned HTTP 500: boom");
  EXPECT_NE(r.out.find("first\n"), std::string::npos);
}

// `view --json` without comments: the pull request alone, keys in order.
TEST_F(PRCommand, ViewAsJSON) {
  // After the C++ and the JSON level of escaping, the title holds plain double quotes and the body
  // a real line break, so the output has to escape both again.
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls/7",
                FakeAnswer::json(200, prJSON(7, "Fix <it> & \\\"more\\\"", "open", "line\\n<b>")));
  auto r = pr({"view", "7", "--repo", "o/r", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Here the raw output is compared, so the key order and the escaping are part of the check.
  testing::expectGolden("forgejo/pr_view.json", r.out);
  EXPECT_EQ(only().path, "/api/v1/repos/o/r/pulls/7");
}

// --limit: pages of at most 50 until there are enough, the server's pages
// are short, or its total is reached; on a terminal a line says how many
// there were.
TEST_F(PRCommand, ListLimitFollowsPages) {
  // 120 pull requests, served 50 to a page with the total.
  forge_.srv.setDefault([](const fakes::FakeRequest& r) {
    // std::stoi throws on an empty string, so this handler relies on every list request carrying a
    // limit.
    const int limit = std::stoi(r.queryParam("limit"));
    const int page = r.queryParam("page").empty() ? 1 : std::stoi(r.queryParam("page"));
    std::string list = "[";
    // Numbers continue across pages: with a limit of 50, page 2 holds 51 to 100 and page 3 holds
    // 101 to 120, where the total cuts it short.
    for (int n = (page - 1) * limit + 1; n <= std::min(120, page * limit); ++n)
      list += (list.size() > 1 ? "," : "") + prJSON(n, "t" + std::to_string(n));
    FakeAnswer a = FakeAnswer::json(200, list + "]");
    a.headers.emplace_back("X-Total-Count", "120");
    return a;
  });
  // A limit of 75 takes two requests of 50 and drops the last 25 entries; the page size stays 50
  // so that page 2 starts at 51. A limit of 500 ends after 50 + 50 + 20 = 120, with no fourth
  // request.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> queries;
    std::size_t shown;
  } cases[] = {
      {{}, {"state=open&limit=20"}, 20},
      {{"--limit", "5"}, {"state=open&limit=5"}, 5},
      {{"--limit", "50"}, {"state=open&limit=50"}, 50},
      {{"--limit", "75"}, {"state=open&limit=50", "state=open&limit=50&page=2"}, 75},
      {{"--limit", "500", "--state", "all"},
       {"state=all&limit=50", "state=all&limit=50&page=2", "state=all&limit=50&page=3"},
       120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    forge_.srv.clearRequests();
    // Spelled out in full, not built by pr(), because the same arguments go to the terminal run
    // and to the piped one.
    std::vector<std::string> argv{"pr", "list", "--host", forge_.host(), "--repo", "o/r", "--json"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto r = testing::runOnTerminals(h_, argv, {1});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc.size(), c.shown);
    // Numbers start at 1 and have no gaps, so a last number equal to the count shows that the
    // pages were joined in order and cut at the end.
    EXPECT_EQ(doc.back()["number"], c.shown);
    // Collected before the piped run below, which would add its own requests to the log.
    std::vector<std::string> queries;
    for (const auto& q : forge_.srv.requests()) queries.push_back(q.query);
    EXPECT_EQ(queries, c.queries);
    // The note appears when something was left out, as in "showing 75 of 120"; with all 120 shown
    // there is nothing to say.
    EXPECT_EQ(r.err, c.shown < 120 ? fmt::format("showing {} of 120\n", c.shown) : "");
    // Piped, the same list and nothing on standard error.
    r = h_.run(argv);
    EXPECT_EQ(nlohmann::json::parse(r.out).size(), c.shown);
    EXPECT_EQ(r.err, "");
  }

  // A server whose pages are smaller than asked still gives the whole list
  // when it reports its total; without one a short page ends the list.
  forge_.srv.setDefault([](const fakes::FakeRequest& r) {
    // Ignores the limit and serves 30 to a page: 1 to 30, 31 to 60, 61 to 70.
    const int page = r.queryParam("page").empty() ? 1 : std::stoi(r.queryParam("page"));
    std::string list = "[";
    for (int n = (page - 1) * 30 + 1; n <= std::min(70, page * 30); ++n)
      list += (list.size() > 1 ? "," : "") + prJSON(n, "t");
    FakeAnswer a = FakeAnswer::json(200, list + "]");
    // The state doubles as a switch, so one handler plays both the server that reports a total and
    // the one that does not.
    if (r.queryParam("state") == "all") a.headers.emplace_back("X-Total-Count", "70");
    return a;
  });
  // Pages of 30 are shorter than the 50 asked for, but the reported total of 70 keeps the client
  // going through 30, 60 and 70.
  EXPECT_EQ(
      nlohmann::json::parse(pr({"list", "--repo", "o/r", "--json", "--limit", "100", "--state", "all"}).out).size(),
      70u);
  // The default state, open, gets no total, so 30 entries where 50 were asked for are taken as the
  // last page.
  EXPECT_EQ(nlohmann::json::parse(pr({"list", "--repo", "o/r", "--json", "--limit", "100"}).out).size(), 30u);

  for (const char* bad : {"0", "-3"}) {
    auto r = pr({"list", "--repo", "o/r", "--limit", bad});
    EXPECT_EQ(r.message, fmt::format("--limit must be at least 1, got {}", bad));
  }
}

TEST_F(PRCommand, MergeAndClose) {
  forge_.srv.on("POST", "/api/v1/repos/o/r/pulls/5/merge", FakeAnswer::text(200, ""));
  // The close has to succeed on the status alone, so its answer is deliberately not JSON; the
  // merge likewise gets an empty body.
  forge_.srv.on("PATCH", "/api/v1/repos/o/r/pulls/5", FakeAnswer::json(201, "not even json"));
  auto r = pr({"merge", "5", "--repo", "o/r", "--style", "rebase"});
  EXPECT_EQ(r.out, "PR #5 merged.\n");
  EXPECT_EQ(only().body, R"({"Do":"rebase"})");
  forge_.srv.clearRequests();
  EXPECT_EQ(pr({"merge", "5", "--repo", "o/r"}).out, "PR #5 merged.\n");
  // Without --style the merge is a squash.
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
  // The fixture's home is an empty directory, so no tea login can stand in for the removed
  // variable.
  h_.env.unset("FORGEJO_TOKEN");
  const std::string noRepo =
      "--repo not set and could not infer from git remote: git remote get-url origin: exit status 128";
  const std::string noToken =
      "no Forgejo token found; set FORGEJO_TOKEN, run 'brask forgejo provision --save', or configure tea";
  // Each case passes the checks before the one it names. The "--" lets -3 through as an argument,
  // not a flag; 99999999999999999999 does not fit in 64 bits; and " 7" is refused, although the
  // view test accepts "+7".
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
  // All of these failures have to come before the first request.
  EXPECT_TRUE(forge_.srv.requests().empty());
}

TEST_F(PRCommand, TokenComesFromEnvironmentThenSlotThenTea) {
  const std::string home = testing::makeTempDir("brask-pr-tokens");
  h_.env.set("HOME", home);
  h_.env.set("BRASK_SLOT", "brask-slot-2");
  h_.env.set("BRASK_CREDENTIALS_PATH", home + "/credentials.json");
  // Slot 2 has a Forgejo token and slot 3 has none, so switching BRASK_SLOT later moves the lookup
  // on to tea without touching this file.
  std::ofstream(home + "/credentials.json")
      << R"({"brask-slot-2":{"forgejo_token":"slot-token"},"brask-slot-3":{"matrix_token":"m"}})";
  forge_.srv.on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, "[]"));

  ASSERT_EQ(pr({"list", "--repo", "o/r"}).exitCode, 0);
  EXPECT_EQ(only().header("Authorization"), "token tok");  // FORGEJO_TOKEN wins
  forge_.srv.clearRequests();
  // Stays unset for the rest of the test; otherwise it would hide both the slot and the tea login.
  h_.env.unset("FORGEJO_TOKEN");
  ASSERT_EQ(pr({"list", "--repo", "o/r"}).exitCode, 0);
  EXPECT_EQ(only().header("Authorization"), "token slot-token");

  // A slot without a Forgejo token falls through to tea's login for the
  // host. Tea matches bare host names, so this fake must sit on port 443.
  std::unique_ptr<fakes::FakeServer> tls;
  try {
    // Binding to 443 may need privileges or find the port taken. The constructor then throws and
    // the rest is skipped, after the environment and slot checks above have already run.
    tls = std::make_unique<fakes::FakeServer>(fakes::FakeServer::Scheme::https, 443);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 443 is not ours here: " << e.what();
  }
  tls->on("GET", "/api/v1/repos/o/r/pulls", FakeAnswer::json(200, "[]"));
  std::filesystem::create_directories(home + "/.config/tea");
  // The first login is for another host, so taking the first entry without matching would send
  // "wrong". The second matches localhost although its URL names port 3000.
  std::ofstream(home + "/.config/tea/config.yml")
      << "logins:\n"
         "  - name: other\n    url: https://forgejo.example.org\n    token: wrong\n"
         "  - name: local\n    url: https://localhost:3000\n    token: tea-token\n";
  h_.env.set("BRASK_SLOT", "brask-slot-3");
  // Goes past pr(), which would insert the other fake's host and port.
  auto r = h_.run({"pr", "list", "--repo", "o/r", "--host", "localhost"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // ASSERT, because the next line indexes the first request.
  ASSERT_EQ(tls->requests().size(), 1u);
  EXPECT_EQ(tls->requests()[0].header("Authorization"), "token tea-token");
}

TEST(PRHelp, GlobalFlagsInEverySubcommand) {
  CommandHarness h;
  testing::expectGolden("forgejo/pr_create_help.txt", h.run({"pr", "create", "--help"}).out);
  testing::expectGolden("forgejo/pr_merge_help.txt", h.run({"pr", "merge", "--help"}).out);
  // For these three, finding --host at the head of the global flags is enough; the full help text
  // is pinned for create and merge alone.
  for (const char* sub : {"list", "view", "close"})
    EXPECT_NE(h.run({"pr", sub, "--help"}).out.find("Global Flags:\n      --host string"), std::string::npos) << sub;
}

}  // namespace
}  // namespace brask::forgejo
