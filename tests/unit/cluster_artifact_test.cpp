// `artifact save` against a temporary folder standing in for the rowmount
// mount: the row folder and its column files, the slot and session
// fallbacks, the table created through .create only when missing, and a
// colliding identifier that must not touch the other row.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cluster/artifact.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"

namespace brask::cluster {
namespace {

namespace fsys = std::filesystem;

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2026-01-01T12:00:00.123Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767268800123));

// A mount whose table exists, and a context with a fixed clock.
struct Fixture {
  std::string mount = testing::makeTempDir("brask-rowmount");
  MapEnv env;
  std::istringstream in;
  std::ostringstream out, err;

  Fixture() { fsys::create_directory(mount + "/artifacts"); }

  Result<void> save(
      ArtifactSaveOptions opts, const std::string& input, ArtifactRandom random = [] { return 0xa3f9; }) {
    opts.mount = mount;
    in.clear();
    in.str(input);
    Context ctx{in, out, err, env, systemHostname, systemWorkingDir, [] { return kNow; }};
    return runArtifactSave(ctx, opts, random);
  }
  std::string column(const std::string& id, const std::string& file) const {
    return slurp(fsys::path(mount) / "artifacts" / id / file);
  }
};

TEST(ClusterArtifact, HelpText) {
  auto r = testing::CommandHarness().run({"artifact", "save", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  testing::expectGolden("cluster/artifact_save_help.txt", r.out);
}

TEST(ClusterArtifact, SavesOneRowWithEveryColumn) {
  Fixture f;
  f.env.set("BRASK_SLOT", "brask-slot-2");
  f.env.set("CLAUDE_SESSION_ID", "sess-1");
  ArtifactSaveOptions o;
  o.title = "Auth audit";
  o.type = "runbook";  // not one of the listed five: stored as given
  o.tags = "deploy, urgent,x";
  ASSERT_TRUE(f.save(o, "Found 3 issues\n\nin the auth flow\n\n"));
  const std::string id = "1767268800123-00a3f9";
  EXPECT_EQ(f.out.str(), "artifact " + id + " saved\n");
  std::set<std::string> files;
  for (const auto& e : fsys::directory_iterator(fsys::path(f.mount) / "artifacts" / id))
    files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"slot.txt", "session_id.txt", "type.txt", "title.txt", "content.txt",
                                          "created_at.txt", "tags.txt"}));
  EXPECT_EQ(f.column(id, "slot.txt"), "brask-slot-2");
  EXPECT_EQ(f.column(id, "session_id.txt"), "sess-1");
  EXPECT_EQ(f.column(id, "type.txt"), "runbook");
  EXPECT_EQ(f.column(id, "title.txt"), "Auth audit");
  EXPECT_EQ(f.column(id, "content.txt"), "Found 3 issues\n\nin the auth flow");
  EXPECT_EQ(f.column(id, "created_at.txt"), "2026-01-01T12:00:00Z");
  EXPECT_EQ(f.column(id, "tags.txt"), "deploy, urgent,x");
  EXPECT_FALSE(fsys::exists(f.mount + "/.create"));
}

TEST(ClusterArtifact, SlotAndSessionFallbacks) {
  struct Case {
    const char* name;
    std::string slotFlag, sessionFlag;
    std::map<std::string, std::string> env;
    std::string wantSlot, wantSession;
  } cases[] = {
      {"nothing set", "", "", {}, "unknown", ""},
      {"BRASK_SLOT of spaces falls through",
       "",
       "",
       {{"BRASK_SLOT", "  \t"}, {"SLOT_NAME", "kube-slot-4"}},
       "kube-slot-4",
       ""},
      {"BRASK_SLOT trimmed, first",
       "",
       "",
       {{"BRASK_SLOT", " brask-slot-3\n"}, {"SLOT_NAME", "kube-slot-4"}},
       "brask-slot-3",
       ""},
      {"both blank", "", "", {{"BRASK_SLOT", ""}, {"SLOT_NAME", " "}}, "unknown", ""},
      {"flags win", " mine ", "s-flag", {{"BRASK_SLOT", "env"}, {"CLAUDE_SESSION_ID", "s-env"}}, " mine ", "s-flag"},
      {"session from the environment, unchanged", "", "", {{"CLAUDE_SESSION_ID", " s 1 "}}, "unknown", " s 1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [k, v] : c.env) f.env.set(k, v);
    ArtifactSaveOptions o;
    o.title = "t";
    o.slot = c.slotFlag;
    o.session = c.sessionFlag;
    ASSERT_TRUE(f.save(o, ""));
    EXPECT_EQ(f.column("1767268800123-00a3f9", "slot.txt"), c.wantSlot);
    EXPECT_EQ(f.column("1767268800123-00a3f9", "session_id.txt"), c.wantSession);
  }
}

TEST(ClusterArtifact, ContentLosesOnlyTrailingNewlines) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", ""}, {"\n\n", ""}, {"a\nb\n\n", "a\nb"}, {"\n lead", "\n lead"}, {"crlf\r\n", "crlf\r"}, {"end  ", "end  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Fixture f;
    ASSERT_TRUE(f.save({.title = "t"}, c.input));
    EXPECT_EQ(f.column("1767268800123-00a3f9", "content.txt"), c.want);
  }
}

TEST(ClusterArtifact, TableCreatedOnlyWhenMissing) {
  const std::string mount = testing::makeTempDir("brask-rowmount");
  ASSERT_TRUE(ensureArtifactsTable(mount));
  testing::expectGolden("cluster/artifacts_ddl.sql", slurp(mount + "/.create/artifacts/sql"));
  EXPECT_EQ(slurp(mount + "/.create/artifacts/.commit"), "");

  // With the table's folder there, .create is not touched.
  const std::string ready = testing::makeTempDir("brask-rowmount");
  fsys::create_directory(ready + "/artifacts");
  ASSERT_TRUE(ensureArtifactsTable(ready));
  EXPECT_FALSE(fsys::exists(ready + "/.create"));

  // A folder that is no mount: the statement is written, the row cannot be.
  Fixture f;
  fsys::remove(f.mount + "/artifacts");
  auto r = f.save({.title = "t"}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "creating artifact row: mkdir " + f.mount + "/artifacts/1767268800123-00a3f9: no such file or directory");
  EXPECT_TRUE(fsys::exists(f.mount + "/.create/artifacts/.commit"));

  // A mount path that is a file.
  const std::string file = mount + "/plain";
  std::ofstream(file) << "x";
  auto e = ensureArtifactsTable(file);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "mkdir .create/artifacts: mkdir " + file + ": not a directory");
}

// Two saves in the same millisecond with the same random part: the second
// draws again instead of writing into the first one's row.
TEST(ClusterArtifact, CollidingIdentifierLeavesTheOtherRowAlone) {
  Fixture f;
  ASSERT_TRUE(f.save({.title = "first"}, "one"));
  int draws = 0;
  ASSERT_TRUE(f.save({.title = "second"}, "two", [&] { return ++draws == 1 ? 0xa3f9u : 0xbeefu; }));
  EXPECT_EQ(f.column("1767268800123-00a3f9", "title.txt"), "first");
  EXPECT_EQ(f.column("1767268800123-00a3f9", "content.txt"), "one");
  EXPECT_EQ(f.column("1767268800123-00beef", "title.txt"), "second");
  EXPECT_EQ(f.out.str(), "artifact 1767268800123-00a3f9 saved\nartifact 1767268800123-00beef saved\n");

  // A generator stuck on one value gives up with the mkdir error.
  auto r = f.save({.title = "third"}, "three");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "creating artifact row: mkdir " + f.mount + "/artifacts/1767268800123-00a3f9: file exists");
  EXPECT_EQ(f.column("1767268800123-00a3f9", "title.txt"), "first");
}

// Through the command layer, with the real clock and generator.
TEST(ClusterArtifact, CommandFlags) {
  Fixture f;
  testing::CommandHarness h;
  h.input = "body\n";
  auto r = h.run({"artifact", "save", "--title", "", "--rowmount-mount", f.mount, "--slot", "s"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("artifact ") && r.out.ends_with(" saved\n")) << r.out;
  const std::string id = r.out.substr(9, r.out.size() - 9 - 7);
  EXPECT_TRUE(RE2::FullMatch(id, R"(\d{13}-[0-9a-f]{6})")) << id;
  EXPECT_EQ(f.column(id, "title.txt"), "");  // an explicit empty title passes
  EXPECT_EQ(f.column(id, "type.txt"), "note");
  EXPECT_EQ(f.column(id, "content.txt"), "body");

  r = h.run({"artifact", "save", "--rowmount-mount", f.mount});
  EXPECT_EQ(r.message, "required flag(s) \"title\" not set");
}

}  // namespace
}  // namespace brask::cluster
