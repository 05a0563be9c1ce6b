// `brask codesearch repos|search` against a recording HTTPS fake Sourcebot:
// the request body's left-out members, chunk labels, trailing newlines, the
// heading's truncation note, --stats, the repository table and the errors.
#include <brask/site_defaults.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cluster/codesearch.h"
#include "fakes/fake_server.h"
#include "fakes/test_ca.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brask::cluster {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;

// Compared whole against the command's message, so a change of wording there must be made here
// too. The path stays written with ~ even though the tests move HOME.
const char* const kNoToken =
    "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/brask/sourcebot-token";

// An answer that exercises every rule of the printer: a chunk labelled by
// its first match although context starts earlier, content ending in blank
// lines, a chunk of several lines, a chunk without match ranges, a file
// without language or web URL, and a search that was not exhaustive.
constexpr const char* kSearchAnswer = R"({
  "files": [
    {"fileName": {"text": "src/agent/wakeup.cpp", "matchRanges": []},
     "repository": "forgejo.example.org/tenvik/brask", "language": "C++",
     "webUrl": "https://forgejo.example.org/tenvik/brask/src/branch/main/src/agent/wakeup.cpp",
     "branches": ["HEAD"],
     "chunks": [
       {"content": "  // wait\n  signals::blockTermination();\n\n",
        "contentStart": {"byteOffset": 10, "column": 1, "lineNumber": 205},
        "matchRanges": [{"start": {"byteOffset": 20, "column": 3, "lineNumber": 206},
                         "end": {"byteOffset": 40, "column": 30, "lineNumber": 206}},
                        {"start": {"lineNumber": 207}}]},
       {"content": "int main() {\n  return 0;\n}",
        "contentStart": {"lineNumber": 1}}
     ]},
    {"fileName": {"text": "NOTES"}, "repository": "forgejo.example.org/tenvik/other",
     "chunks": [{"content": "TODO\n", "contentStart": {"lineNumber": 3}, "matchRanges": [{"start": {"lineNumber": 3}}]}]}
  ],
  "isSearchExhaustive": false,
  "stats": {"totalMatchCount": 42, "actualMatchCount": 3, "fileCount": 17, "duration": 1999999}
})";

// Gives each test its own HTTPS fake, command harness and home directory, so no answers, recorded
// requests or token files carry over from one test to the next.
class ClusterCodesearch : public ::testing::Test {
 protected:
  // HOME points at a fresh directory so that a token file in the home of whoever runs the tests
  // cannot be picked up. The token is set here for the tests that are not about finding it;
  // "sb-secret" is the value they expect in the request header.
  ClusterCodesearch() {
    h_.env.set("HOME", testing::makeTempDir("brask-codesearch-home"));
    h_.env.set("SOURCEBOT_TOKEN", "sb-secret");
  }

  testing::CommandRun run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "codesearch");
    argv.push_back("--host");
    argv.push_back("127.0.0.1:" + std::to_string(srv_.port()));
    return h_.run(argv);
  }

  // Members are built in declaration order, so the variable naming the test CA is in place before
  // the server and the harness exist.
  testing::ScopedEnv ca_{"SSL_CERT_FILE", fakes::TestCA::shared().caFile()};
  FakeServer srv_{FakeServer::Scheme::https};
  testing::CommandHarness h_;
};

TEST_F(ClusterCodesearch, SearchRequestLeavesZeroCountsOut) {
  srv_.on("POST", "/api/search", FakeAnswer::json(200, R"({"files":[]})"));
  struct Case {
    std::vector<std::string> flags;
    const char* wantBody;
  } cases[] = {
      {{}, R"({"query":"lang:go \u003cT\u003e","matches":5,"maxFileCount":10})"},
      {{"--context", "3", "--matches", "20", "--files", "30"},
       R"({"query":"lang:go \u003cT\u003e","matches":20,"contextLines":3,"maxFileCount":30})"},
      {{"--matches", "0", "--files", "0"}, R"({"query":"lang:go \u003cT\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantBody);
    // The fake outlives the loop's turns, so without this the second case would find two requests
    // and fail the count below.
    srv_.clearRequests();
    std::vector<std::string> argv = {"search", "lang:go <T>"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto r = run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto reqs = srv_.requests("POST", "/api/search");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.wantBody);
    EXPECT_EQ(reqs[0].header("X-Sourcebot-Api-Key"), "sb-secret");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  }
}

// The first run has the not-exhaustive answer and --stats and is held against the golden; the
// second changes both, so neither the note nor the stats line may appear.
TEST_F(ClusterCodesearch, SearchOutput) {
  srv_.on("POST", "/api/search", FakeAnswer::json(200, kSearchAnswer));
  auto r = run({"search", "TODO", "--stats"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  testing::expectGolden("cluster/codesearch_search_stats.txt", r.out);

  // Exhaustive, without --stats: no note, no stats line.
  std::string exhaustive = kSearchAnswer;
  // 27 is the length of the text being replaced: 20 for the quoted name, 2 for the colon and
  // space, 5 for false. A change to the spacing in kSearchAnswer makes find() miss, and replace()
  // then throws.
  exhaustive.replace(exhaustive.find("\"isSearchExhaustive\": false"), 27, "\"isSearchExhaustive\": true ");
  srv_.on("POST", "/api/search", FakeAnswer::json(200, exhaustive));
  r = run({"search", "TODO"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The heading takes totalMatchCount (42) and fileCount (17) from the stats, not actualMatchCount
  // (3) or the two files listed. The blank line straight after it shows that no truncation note
  // was added.
  EXPECT_TRUE(r.out.starts_with("# 42 match(es) across 17 file(s)\n\n## src/agent/wakeup.cpp")) << r.out;
  EXPECT_EQ(r.out.find("# stats"), std::string::npos);
}

// The answer is marked not exhaustive and --stats is given, yet an empty file list suppresses
// heading, note and stats line alike.
TEST_F(ClusterCodesearch, NoFilesIsOnlyNoResults) {
  srv_.on("POST", "/api/search",
          FakeAnswer::json(200, R"({"files":[],"isSearchExhaustive":false,"stats":{"fileCount":0}})"));
  auto r = run({"search", "nothing", "--stats"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No results.\n");
}

TEST_F(ClusterCodesearch, ReposTable) {
  // Exactly as long as the name column is wide, so this name gets no padding, only the two spaces
  // that separate it from the URL.
  const std::string fifty(50, 'a');
  srv_.on("GET", "/api/repos",
          FakeAnswer::json(200, R"([{"repoId":1,"repoName":"forgejo.example.org/tenvik/brask","webUrl":"https://f/b",
                                     "indexedAt":"2024-05-01T10:00:00Z","codeHostType":"gitea"},
                                    {"repoId":2,"repoName":")" +
                                    fifty + R"(","webUrl":"https://f/50"},
                                    {"repoId":3,"repoName":")" +
                                    fifty + R"(bc","webUrl":"https://f/52"},
                                    {"repoId":4,"repoName":"dépôt","webUrl":""}])"));
  auto r = run({"repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Names are padded to 50 and then followed by two spaces: the 32-character first name gets 18 +
  // 2. The 52-character name is not cut but pushes its URL to the right. "dépôt" is 7 bytes in
  // UTF-8 but gets 45 spaces, so the width counts characters, not bytes, and the separator stays
  // even when the URL is empty.
  EXPECT_EQ(r.out, "forgejo.example.org/tenvik/brask                    https://f/b\n" + fifty + "  https://f/50\n" +
                       fifty + "bc  https://f/52\n" + "dépôt" + std::string(45, ' ') + "  \n");
  auto reqs = srv_.requests("GET", "/api/repos");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Sourcebot-Api-Key"), "sb-secret");

  srv_.on("GET", "/api/repos", FakeAnswer::json(200, "[]"));
  EXPECT_EQ(run({"repos"}).out, "No repositories indexed.\n");
  // A 2xx other than 200 is success too.
  srv_.on("GET", "/api/repos", FakeAnswer::json(203, "null"));
  // The body here is null rather than an empty array, and it too counts as no repositories.
  EXPECT_EQ(run({"repos"}).out, "No repositories indexed.\n");
}

// The 500 case shows the body trimmed at both ends before it joins the message, and the 304 case
// that an empty body leaves the trailing space after the colon. A wrongly typed member is named by
// its innermost field, "lineNumber", without the path to it.
TEST_F(ClusterCodesearch, ErrorsEndTheCommandWithNothingPrinted) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    FakeAnswer answer;
    const char* want;
  } cases[] = {
      {"search status",
       {"search", "x"},
       FakeAnswer::text(500, "\n  index unavailable \n"),
       "Sourcebot returned HTTP 500: index unavailable"},
      {"search redirect status", {"search", "x"}, FakeAnswer::text(304, ""), "Sourcebot returned HTTP 304: "},
      {"repos status", {"repos"}, FakeAnswer::text(401, "unauthorized"), "Sourcebot returned HTTP 401: unauthorized"},
      {"search undecodable",
       {"search", "x"},
       FakeAnswer::json(200, R"({"files":{}})"),
       R"(parsing response: json: cannot unmarshal object into field "files" of type array)"},
      {"search wrong member type",
       {"search", "x"},
       FakeAnswer::json(200, R"({"files":[{"chunks":[{"contentStart":{"lineNumber":"7"}}]}]})"),
       R"(parsing response: json: cannot unmarshal string into field "lineNumber" of type int64)"},
      {"repos undecodable",
       {"repos"},
       FakeAnswer::json(200, R"({"repos":[]})"),
       "parsing response: json: cannot unmarshal object into value of type array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Search posts and repos gets, so the method is left open and only the path follows from the
    // subcommand.
    srv_.on("*", c.argv[0] == "repos" ? "/api/repos" : "/api/search", c.answer);
    auto r = run(c.argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(r.out, "");
  }
}

// The order matters: the run without a token comes first and must send nothing, so that at(0) at
// the end is the request made with the token from the file.
TEST_F(ClusterCodesearch, TokenFileAndMissingToken) {
  srv_.on("GET", "/api/repos", FakeAnswer::json(200, "[]"));
  const std::string home = h_.env.get("HOME");
  h_.env.unset("SOURCEBOT_TOKEN");
  auto r = run({"repos"});
  EXPECT_EQ(r.message, kNoToken);
  EXPECT_TRUE(srv_.requests().empty());

  std::filesystem::create_directories(home + "/.config/brask");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it. The spaces and newline around the token must be gone from the header.
  std::ofstream(home + "/.config/brask/sourcebot-token") << "  from-file\n";
  r = run({"repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(srv_.requests().at(0).header("X-Sourcebot-Api-Key"), "from-file");
}

TEST_F(ClusterCodesearch, HostWithSchemeIsARequestError) {
  h_.env.set("SOURCEBOT_TOKEN", "t");
  auto r = h_.run({"codesearch", "repos", "--host", "https://127.0.0.1:" + std::to_string(srv_.port())});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.message.starts_with("Get \"https://https://127.0.0.1:")) << r.message;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(srv_.requests().empty());
}

// Uses no fixture, since help needs neither a token nor a server.
TEST(ClusterCodesearchHelp, Golden) {
  testing::CommandHarness h;
  struct Case {
    std::vector<std::string> argv;
    const char* golden;
  } cases[] = {
      {{"codesearch", "search", "--help"}, "cluster/codesearch_search_help.txt"},
      {{"codesearch", "repos", "--help"}, "cluster/codesearch_repos_help.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto r = h.run(c.argv);
    ASSERT_EQ(r.exitCode, 0);
    // The default is a build setting; the golden names it.
    const std::string site = site::kSourcebotHost;
    // Must stop the test here: replace() with npos as its position would throw. Only the first
    // occurrence is swapped for the placeholder, so a second mention of the host in the help would
    // reach the golden unreplaced.
    ASSERT_NE(r.out.find(site), std::string::npos);
    testing::expectGolden(c.golden, r.out.replace(r.out.find(site), site.size(), "<site Sourcebot host>"));
  }
}

}  // namespace
}  // namespace brask::cluster
