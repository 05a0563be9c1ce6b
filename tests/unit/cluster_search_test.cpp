// `brask search`: the key, the printers, target selection and the command's
// sections, warnings and "No results." against a recording fake Typesense.
#include <brask/site_defaults.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cluster/search.h"
#include "fakes/fake_server.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"

namespace brask::cluster {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;

const char* const kPaths[] = {
    "/collections/forgejo_issues/documents/search",
    "/collections/jellyfin_media/documents/search",
    "/collections/audiobookshelf_items/documents/search",
};

const char* const kNoToken =
    "no Typesense token found; set TYPESENSE_API_KEY or write token to ~/.config/brask/typesense-token";

std::string printed(void (*printer)(std::ostream&, const nlohmann::json&), const char* doc) {
  std::ostringstream out;
  printer(out, nlohmann::json::parse(doc));
  return out.str();
}

TEST(ClusterSearchToken, EnvironmentThenTokenFile) {
  struct Case {
    const char* name;
    const char* envKey;    // nullptr: unset
    const char* fileText;  // nullptr: no file
    bool home;             // HOME set
    const char* want;      // "" for the error
  } cases[] = {
      {"env wins over the file", "env-key", "file-key", true, "env-key"},
      {"empty env falls through", "", "  file-key \n", true, "file-key"},
      {"file trimmed", nullptr, "\tfile-key\r\n", true, "file-key"},
      {"white space only counts as absent", nullptr, " \n\t", true, ""},
      {"no file", nullptr, nullptr, true, ""},
      {"no home", nullptr, "file-key", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = testing::makeTempDir("brask-search-home");
    if (c.fileText != nullptr) {
      std::filesystem::create_directories(home + "/.config/brask");
      std::ofstream(home + "/.config/brask/typesense-token") << c.fileText;
    }
    MapEnv env;
    if (c.home) env.set("HOME", home);
    if (c.envKey != nullptr) env.set("TYPESENSE_API_KEY", c.envKey);
    auto key = resolveTypesenseToken(env);
    if (*c.want) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, c.want);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), kNoToken);
    }
  }
}

TEST(ClusterSearchPrinters, Table) {
  struct Case {
    const char* name;
    void (*printer)(std::ostream&, const nlohmann::json&);
    const char* doc;
    const char* want;
  } cases[] = {
      {"forgejo with url", printForgejoDoc,
       R"({"repo":"tenvik/brask","kind":"pr","title":"Fix flake","state":"open","url":"https://f/pr/1"})",
       "  [tenvik/brask/pr] Fix flake (open)\n  https://f/pr/1\n"},
      {"forgejo fields missing or not text", printForgejoDoc, R"({"repo":7,"title":"T","url":""})", "  [/] T ()\n"},
      {"jellyfin year", printJellyfinDoc, R"({"kind":"Movie","title":"Dune","year":2021})", "  [Movie] Dune (2021)\n"},
      {"jellyfin fractional year is cut", printJellyfinDoc, R"({"kind":"Movie","title":"Dune","year":2021.9})",
       "  [Movie] Dune (2021)\n"},
      {"jellyfin year 0", printJellyfinDoc, R"({"kind":"Movie","title":"Dune","year":0})", "  [Movie] Dune\n"},
      {"jellyfin year absent", printJellyfinDoc, R"({"kind":"Series","title":"Dark"})", "  [Series] Dark\n"},
      {"jellyfin year as text", printJellyfinDoc, R"({"kind":"Movie","title":"Dune","year":"2021"})",
       "  [Movie] Dune\n"},
      {"jellyfin negative year", printJellyfinDoc, R"({"kind":"Movie","title":"X","year":-5})", "  [Movie] X\n"},
      {"abs author", printAudiobookShelfDoc,
       R"({"kind":"book","title":"The Dispossessed","author":"Ursula K. Le Guin","url":"https://a/b"})",
       "  [book] The Dispossessed — Ursula K. Le Guin\n  https://a/b\n"},
      {"abs without author", printAudiobookShelfDoc, R"({"kind":"podcast","title":"Talk","author":""})",
       "  [podcast] Talk\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed(c.printer, c.doc), c.want);
  }
}

// The command against a fake Typesense: TYPESENSE_URL points at it.
class ClusterSearchCommand : public ::testing::Test {
 protected:
  ClusterSearchCommand() {
    h_.env.set("HOME", testing::makeTempDir("brask-search-home"));
    h_.env.set("TYPESENSE_API_KEY", "ts-secret");
    h_.env.set("TYPESENSE_URL", srv_.url());
  }

  // The collections asked, in order.
  std::vector<std::string> askedPaths() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.requests()) out.push_back(r.path);
    return out;
  }

  FakeServer srv_;
  testing::CommandHarness h_;
};

TEST_F(ClusterSearchCommand, RequestShape) {
  srv_.setDefault(FakeAnswer::json(200, R"({"found":0,"hits":[]})"));
  auto r = h_.run({"search", "--forgejo", "--per-page", "3", "CI flake, again"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, kPaths[0]);
  EXPECT_EQ(reqs[0].query, "per_page=3&q=CI+flake%2C+again&query_by=title%2Cbody");
  EXPECT_EQ(reqs[0].header("X-Typesense-Api-Key"), "ts-secret");
  EXPECT_EQ(r.out, "No results.\n");
  EXPECT_EQ(r.out.find("ts-secret"), std::string::npos);
  EXPECT_EQ(r.err.find("ts-secret"), std::string::npos);
}

TEST_F(ClusterSearchCommand, SelectionKeepsTableOrder) {
  srv_.setDefault(FakeAnswer::json(200, R"({"found":0})"));
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {kPaths[0], kPaths[1], kPaths[2]}},
      {{"--jellyfin", "--forgejo"}, {kPaths[0], kPaths[1]}},
      {{"--abs", "--forgejo"}, {kPaths[0], kPaths[2]}},
      {{"--abs"}, {kPaths[2]}},
      {{"--abs", "--jellyfin", "--forgejo"}, {kPaths[0], kPaths[1], kPaths[2]}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& f : c.flags) name += f + " ";
    SCOPED_TRACE(name);
    srv_.clearRequests();
    std::vector<std::string> argv = {"search"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back("q");
    auto r = h_.run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(askedPaths(), c.want);
  }
}

// One collection with hits, one empty, one failing: a section, nothing, and
// a warning; the command succeeds.
TEST_F(ClusterSearchCommand, SectionsWarningsAndSeparators) {
  srv_.on("GET", kPaths[0], FakeAnswer::json(200, R"({"found":12,"out_of":99,"hits":[
      {"document":{"repo":"tenvik/brask","kind":"issue","title":"CI flake in wakeup","state":"open",
                   "url":"https://forgejo.example.org/tenvik/brask/issues/7"},"highlights":[]},
      {"document":{"repo":"tenvik/brask","kind":"pr","title":"Retry the relay","state":"closed"}}]})"));
  srv_.on("GET", kPaths[1], FakeAnswer::json(200, R"({"found":0,"hits":[]})"));
  srv_.on("GET", kPaths[2], FakeAnswer::text(503, "  overloaded\n"));
  auto r = h_.run({"search", "flake"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  testing::expectGolden("cluster/search_sections.txt", r.out);
  EXPECT_EQ(r.err, "warn: AudiobookShelf: Typesense returned HTTP 503: overloaded\n");
}

TEST_F(ClusterSearchCommand, FoundWithoutHitsStillPrintsTheHeading) {
  srv_.setDefault(FakeAnswer::json(200, R"({"found":4,"hits":[]})"));
  auto r = h_.run({"search", "--jellyfin", "--per-page", "0", "dune"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "## Jellyfin media (4 result(s))\n\n");
}

TEST_F(ClusterSearchCommand, EveryCollectionFailingIsNoResults) {
  srv_.on("GET", kPaths[0], FakeAnswer::text(200, "not json"));
  srv_.on("GET", kPaths[1], FakeAnswer::json(200, R"({"found":"many"})"));
  srv_.on("GET", kPaths[2], FakeAnswer::json(200, R"({"hits":[{"document":"x"}]})"));
  auto r = h_.run({"search", "x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No results.\n");
  std::istringstream lines(r.err);
  std::string line;
  std::vector<std::string> warns;
  while (std::getline(lines, line)) warns.push_back(line);
  ASSERT_EQ(warns.size(), 3u) << r.err;
  EXPECT_TRUE(warns[0].starts_with("warn: Forgejo issues/PRs: parsing response: ")) << warns[0];
  EXPECT_EQ(
      warns[1],
      R"(warn: Jellyfin media: parsing response: json: cannot unmarshal string into field "found" of type int64)");
  EXPECT_EQ(
      warns[2],
      R"(warn: AudiobookShelf: parsing response: json: cannot unmarshal string into field "document" of type object)");
}

TEST_F(ClusterSearchCommand, UnreachableServerIsAWarning) {
  std::string gone;
  {
    FakeServer closed;
    gone = closed.url();
  }
  h_.env.set("TYPESENSE_URL", gone);
  auto r = h_.run({"search", "--forgejo", "x"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No results.\n");
  EXPECT_TRUE(r.err.starts_with("warn: Forgejo issues/PRs: Get \"" + gone + "/collections/forgejo_issues/")) << r.err;
}

TEST_F(ClusterSearchCommand, NoTokenFailsBeforeAnyRequest) {
  h_.env.unset("TYPESENSE_API_KEY");
  auto r = h_.run({"search", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.message, kNoToken);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(srv_.requests().empty());
}

TEST_F(ClusterSearchCommand, BaseURLFromEnvironmentOrHost) {
  srv_.setDefault(FakeAnswer::json(200, R"({"found":0})"));
  // TYPESENSE_URL is used as it stands, trailing slash included; --host is
  // then ignored.
  h_.env.set("TYPESENSE_URL", srv_.url() + "/");
  ASSERT_EQ(h_.run({"search", "--abs", "--host", "127.0.0.1:9", "x"}).exitCode, 0);
  EXPECT_EQ(askedPaths(), std::vector<std::string>{std::string("/") + kPaths[2]});

  srv_.clearRequests();
  h_.env.unset("TYPESENSE_URL");
  ASSERT_EQ(h_.run({"search", "--abs", "--host", "127.0.0.1:" + std::to_string(srv_.port()), "x"}).exitCode, 0);
  EXPECT_EQ(askedPaths(), std::vector<std::string>{kPaths[2]});
}

TEST(ClusterSearchHelp, Golden) {
  testing::CommandHarness h;
  auto r = h.run({"search", "--help"});
  ASSERT_EQ(r.exitCode, 0);
  // The default is a build setting; the golden names it.
  const std::string site = site::kTypesenseAddr;
  ASSERT_NE(r.out.find(site), std::string::npos);
  testing::expectGolden("cluster/search_help.txt",
                        r.out.replace(r.out.find(site), site.size(), "<site Typesense address>"));
}

}  // namespace
}  // namespace brask::cluster
