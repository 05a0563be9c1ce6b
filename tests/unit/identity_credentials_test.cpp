// The credential store's file format, merges and failures, the tea
// configuration lookup and the token resolvers' orders.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "identity/credentials.h"
#include "support/small_tmpfs.h"

namespace brask::identity {
namespace {

namespace stdfs = std::filesystem;

// Drives the credential store through real files and then checks the resolvers that choose a token
// from the environment, the store and tea's configuration. A typical store test plants a file with
// writeText, saves or loads through the code under test, and inspects the result with readText and
// modeOf. The fixture keeps its files under one temporary root and reaches them through HOME in
// env_. The resolver tests pass ctx(), which adds a host name and working directory that a test
// can set, since a slot may be derived from either.
void writeText(const std::string& p, const std::string& text) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns an empty string when the file cannot be opened, so a missing file and an empty one look
// alike.
std::string readText(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keeps the permission bits and drops the file type, so results compare directly with values such
// as 0600. A failed stat is recorded as a test failure and yields 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test starts with an empty home and no store. Fields such as hostname_ and workingDir_ are
// inputs that tests change between calls.
class IdentityCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brask-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    stdfs::create_directories(home_);
    env_.set("HOME", home_);
    // Only the path is set here. The file and its parent directories stay absent, which lets tests
    // see how a save creates them.
    store_ = home_ + "/.config/brask/credentials.json";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  Context ctx() {
    // The lambdas read the members when they are called, so what matters is the value at that
    // moment.
    return Context{in_, out_, err_, env_, [this] { return hostname_; }, [this] { return workingDir_; }, systemNow};
  }
  void teaConfig(const std::string& yaml) { writeText(home_ + "/.config/tea/config.yml", yaml); }
  // The second place the tea lookup tries; a token planted here shows whether the search went past
  // the first file.
  void macTeaConfig(const std::string& yaml) { writeText(home_ + "/Library/Application Support/tea/config.yml", yaml); }

  std::string root_, home_, store_;
  MapEnv env_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  // By default the host name fails and the working directory is "/", so neither gives a slot and
  // the machine running the test has no influence.
  Result<std::string> hostname_ = fail("hostname: operation not permitted");
  Result<std::string> workingDir_ = std::string("/");
};

// The override is taken as given, even when relative, and an empty one counts as unset. A trailing
// slash on HOME is not doubled, and without HOME the path becomes relative.
TEST_F(IdentityCredentials, PathChoice) {
  EXPECT_EQ(credentialsPath(env_), store_);
  env_.set("HOME", "/home/u/");
  EXPECT_EQ(credentialsPath(env_), "/home/u/.config/brask/credentials.json");
  env_.set("BRASK_CREDENTIALS_PATH", "creds.json");
  EXPECT_EQ(credentialsPath(env_), "creds.json");
  env_.set("BRASK_CREDENTIALS_PATH", "");
  env_.unset("HOME");
  EXPECT_EQ(credentialsPath(env_), ".config/brask/credentials.json");
}

// No store yet is a normal state and not an error, so a first save can start from an empty map.
TEST_F(IdentityCredentials, MissingStoreIsEmpty) {
  auto got = loadAllCredentials(env_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST_F(IdentityCredentials, SavesMergeAndWriteTheExactFileForm) {
  // Empty arguments leave values alone and do not clear them; here the two Matrix members are not
  // written at all.
  ASSERT_TRUE(saveSlotCredentials(env_, "brask-slot-2", "ft2", "claude-kdx-2", "", ""));
  EXPECT_EQ(readText(store_),
            "{\n"
            "  \"brask-slot-2\": {\n"
            "    \"forgejo_token\": \"ft2\",\n"
            "    \"forgejo_username\": \"claude-kdx-2\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(modeOf(store_), 0600u);
  // SetUp made only the home directory, so .config and brask were created by the save, both
  // private to the owner.
  EXPECT_EQ(modeOf(home_ + "/.config/brask"), 0700u);
  EXPECT_EQ(modeOf(home_ + "/.config"), 0700u);

  ASSERT_TRUE(saveSlotCredentials(env_, "brask-slot-1", "", "", "mt1", "@claude-kdx-1:example.org"));
  // Forgejo values for slot 1 keep its Matrix values and slot 2's entry.
  ASSERT_TRUE(saveSlotCredentials(env_, "brask-slot-1", "ft1", "claude-kdx-1", "", ""));
  ASSERT_TRUE(saveSlotCredentials(env_, "brask-dispatcher", "", "", "<a&b>", ""));
  // Entries are sorted by name and not by time of saving: slot 2 was saved first and comes last.
  EXPECT_EQ(readText(store_),
            "{\n"
            "  \"brask-dispatcher\": {\n"
            "    \"matrix_token\": \"\\u003ca\\u0026b\\u003e\"\n"
            "  },\n"
            "  \"brask-slot-1\": {\n"
            "    \"forgejo_token\": \"ft1\",\n"
            "    \"forgejo_username\": \"claude-kdx-1\",\n"
            "    \"matrix_token\": \"mt1\",\n"
            "    \"matrix_mxid\": \"@claude-kdx-1:example.org\"\n"
            "  },\n"
            "  \"brask-slot-2\": {\n"
            "    \"forgejo_token\": \"ft2\",\n"
            "    \"forgejo_username\": \"claude-kdx-2\"\n"
            "  }\n"
            "}\n");

  auto got = loadAllCredentials(env_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("brask-slot-1"), (slotCredentials{"ft1", "claude-kdx-1", "mt1", "@claude-kdx-1:example.org"}));
  EXPECT_EQ(got->at("brask-dispatcher").matrix_token, "<a&b>");
}

TEST_F(IdentityCredentials, SaveDropsUnknownMembersAndKeepsTheFileMode) {
  // Covers what a rewrite loses: members the store does not know ("note", "extra") disappear, a
  // null member is dropped, and a null entry becomes an empty object.
  writeText(store_,
            R"({"kube-slot-2": {"matrix_mxid": "@b:x", "note": {"deep": [1]}},
                "brask-slot-1": {"forgejo_token": "old", "extra": 5, "matrix_token": null},
                "empty": null})");
  // The file is read-only even for its owner. Saving still works because the store is replaced,
  // and the new file takes over the old mode.
  ASSERT_EQ(::chmod(store_.c_str(), 0400), 0);
  auto saved = saveSlotCredentials(env_, "brask-slot-1", "new", "", "", "");
  ASSERT_TRUE(saved) << saved.error().message();
  // A successful save returns a notice for the user, empty when the mode needed no tightening.
  EXPECT_EQ(*saved, "");
  EXPECT_EQ(readText(store_),
            "{\n"
            "  \"brask-slot-1\": {\n"
            "    \"forgejo_token\": \"new\"\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"kube-slot-2\": {\n"
            "    \"matrix_mxid\": \"@b:x\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(modeOf(store_), 0400u);
}

// Tokens never go into a store others may read or write: it is closed to
// 0600 first, and the notice says what it was.
TEST_F(IdentityCredentials, SaveTightensAStoreOthersCanReachToPrivate) {
  struct Case {
    mode_t before;
    mode_t after;
    bool notice;
  };
  // Read or write access for group or others triggers the change, even one bit as in 0604 or 0620.
  // Modes that give those two nothing are kept as they are, so 0400 is not widened and 0700 keeps
  // its execute bit.
  const Case cases[] = {
      {0644, 0600, true}, {0666, 0600, true},  {0640, 0600, true},  {0604, 0600, true},
      {0620, 0600, true}, {0600, 0600, false}, {0400, 0400, false}, {0700, 0700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:04o}", c.before));
    // Starts from a new file, so the mode and content left by the previous case do not carry over.
    stdfs::remove(store_);
    writeText(store_, R"({"brask-slot-1": {"forgejo_token": "old"}})");
    ASSERT_EQ(::chmod(store_.c_str(), c.before), 0);
    auto saved = saveSlotCredentials(env_, "brask-slot-2", "t2", "", "", "");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(modeOf(store_), c.after);
    // The notice must give the mode before the change, in four octal digits such as 0644; by now
    // the file itself no longer shows it.
    EXPECT_EQ(*saved, c.notice ? fmt::format("warning: credential store {} could be read or written by others (mode "
                                             "{:04o}); tightened to 0600",
                                             store_, c.before)
                               : "");
    EXPECT_EQ(loadAllCredentials(env_)->at("brask-slot-2").forgejo_token, "t2");
  }
}

// The store is replaced whole, never truncated in place: a full disk leaves
// the old store readable, and a link to it stays a link.
TEST_F(IdentityCredentials, SaveNeverLeavesAHalfWrittenStore) {
  testing::SmallTmpfs disk(16);
  // Mounting needs privileges that a test run may not have, so the test is skipped and not failed.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string store = disk.path("credentials.json");
  env_.set("BRASK_CREDENTIALS_PATH", store);
  ASSERT_TRUE(saveSlotCredentials(env_, "brask-slot-1", "ft1", "", "", ""));
  const std::string before = readText(store);
  disk.fill();
  // The long token makes the new store much larger than the old one, so writing it needs space the
  // filled disk cannot give.
  auto full = saveSlotCredentials(env_, "brask-slot-2", std::string(8192, 't'), "", "", "");
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("no space left on device"), std::string::npos) << full.error().message();
  // The failed save must leave the old bytes exactly as they were, not merely something that still
  // parses.
  EXPECT_EQ(readText(store), before);
  disk.unfill();
  // The same store must accept a save once there is room again, so the failure left nothing behind
  // that blocks it.
  ASSERT_TRUE(saveSlotCredentials(env_, "brask-slot-2", "ft2", "", "", ""));
  EXPECT_EQ(loadAllCredentials(env_)->at("brask-slot-2").forgejo_token, "ft2");
  // No temporary file is left beside it, failed or not.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(disk.dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});
}

// Replacing the link's own path would turn it into a regular file and leave the real store stale.
// The save has to follow the link first, and both the mode check and the tightening apply to the
// target.
TEST_F(IdentityCredentials, SaveThroughALinkReplacesItsTarget) {
  const std::string real = root_ + "/dotfiles/credentials.json";
  writeText(real, R"({"brask-slot-1": {"forgejo_token": "old"}})");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  stdfs::create_directories(stdfs::path(store_).parent_path());
  stdfs::create_symlink(real, store_);
  auto saved = saveSlotCredentials(env_, "brask-slot-1", "new", "", "", "");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_NE(saved->find("tightened to 0600"), std::string::npos) << *saved;
  EXPECT_TRUE(stdfs::is_symlink(store_));
  EXPECT_EQ(loadAllCredentials(env_)->at("brask-slot-1").forgejo_token, "new");
  EXPECT_EQ(modeOf(real), 0600u);
}

// A JSON null decodes to no entries, the same as a missing file, and the next save replaces it
// with a proper object.
TEST_F(IdentityCredentials, NullStoreReadsEmptyAndSaveStartsAFreshOne) {
  writeText(store_, "null\n");
  auto got = loadAllCredentials(env_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  ASSERT_TRUE(saveSlotCredentials(env_, "kube-slot-1", "", "", "m", ""));
  EXPECT_EQ(readText(store_), "{\n  \"kube-slot-1\": {\n    \"matrix_token\": \"m\"\n  }\n}\n");
}

// Reading stops after the first complete value, so what follows does not matter, whether it is a
// second object or text that is not JSON.
TEST_F(IdentityCredentials, OnlyTheFirstJsonValueIsRead) {
  writeText(store_, R"({"a": {"matrix_token": "m"}} {"b": 1} trailing)");
  auto got = loadAllCredentials(env_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("a").matrix_token, "m");
}

TEST_F(IdentityCredentials, DecodeErrorsNameThePath) {
  struct Case {
    std::string content, want;
  };
  // Input with no value at all gives "EOF", while input that stops inside a value gives
  // "unexpected EOF". The remaining cases are valid JSON of the wrong type, at member, entry and
  // top level, and the message names the level that failed.
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"a": {"forgejo_token": )", "unexpected EOF"},
      {R"({"a": {"forgejo_token": 5}})",
       "json: cannot unmarshal number into Go struct field slotCredentials.forgejo_token of type string"},
      {R"({"a": {"matrix_mxid": ["x"]}})",
       "json: cannot unmarshal array into Go struct field slotCredentials.matrix_mxid of type string"},
      {R"({"a": "tok"})", "json: cannot unmarshal string into Go value of type main.slotCredentials"},
      {R"([{"a": {}}])", "json: cannot unmarshal array into Go value of type map[string]main.slotCredentials"},
      {"true", "json: cannot unmarshal bool into Go value of type map[string]main.slotCredentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeText(store_, c.content);
    auto got = loadAllCredentials(env_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "parsing " + store_ + ": " + c.want);
    // A save over a store it cannot read fails the same way and writes nothing.
    auto saved = saveSlotCredentials(env_, "brask-slot-1", "t", "", "", "");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), got.error().message());
    // Saving over an unreadable store would throw away the other slots' tokens, so the content
    // must stay byte for byte.
    EXPECT_EQ(readText(store_), c.content);
  }
}

TEST_F(IdentityCredentials, OpenAndReadErrors) {
  // A directory can be opened for reading and fails only at the read, so the error carries the
  // "parsing" prefix. The second half of the test puts a regular file where a directory is needed,
  // so the open itself fails and there is no prefix.
  stdfs::create_directories(store_);
  auto got = loadAllCredentials(env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "parsing " + store_ + ": read " + store_ + ": is a directory");

  writeText(root_ + "/file", "x");
  env_.set("BRASK_CREDENTIALS_PATH", root_ + "/file/credentials.json");
  got = loadAllCredentials(env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + root_ + "/file/credentials.json: not a directory");
}

// The working directory belongs to the whole process, so it has to be put back before the test
// ends.
TEST_F(IdentityCredentials, RelativePathIsTheWorkingDirectorys) {
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  env_.set("BRASK_CREDENTIALS_PATH", "creds.json");
  auto saved = saveSlotCredentials(env_, "brask-slot-1", "t", "", "", "");
  auto got = loadAllCredentials(env_);
  // Restored before the results are asserted: a failed ASSERT returns at once and would leave
  // later tests in a directory that TearDown deletes.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at("brask-slot-1").forgejo_token, "t");
  EXPECT_EQ(readText(root_ + "/creds.json"), "{\n  \"brask-slot-1\": {\n    \"forgejo_token\": \"t\"\n  }\n}\n");
}

// Each save reads the store, merges one entry and replaces the file. If two overlapped without
// exclusion, the later replacement would erase the earlier entry. Six threads saving five distinct
// names each must leave 6 * 5 = 30 entries.
TEST_F(IdentityCredentials, ConcurrentSavesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(saveSlotCredentials(env_, "slot-" + std::to_string(t) + "-" + std::to_string(i), "f", "", "", ""));
    });
  }
  for (auto& th : threads) th.join();
  auto got = loadAllCredentials(env_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 30u);
}

TEST_F(IdentityCredentials, TeaLoginsMatchTheBareHostName) {
  teaConfig(R"(
logins:
  - name: bare
    url: forgejo.example.org
    token: no-scheme
  - name: broken
    url: "https://forgejo.example.org/%zz"
    token: broken
  - name: other
    url: https://Forgejo.example.org
    token: other-case
  - name: site
    url: https://forgejo.example.org:3000
    token: tea-token
    user: kdx
preferences:
  editor: false
)");
  // Passes over three logins to reach the fourth: a URL without a scheme yields no host, "%zz" is
  // not a valid escape, and the third host differs in case. The fourth matches although its URL
  // has port 3000, since only the host name is compared.
  EXPECT_EQ(tokenFromTeaConfig(env_, "forgejo.example.org"), "tea-token");
  EXPECT_EQ(tokenFromTeaConfig(env_, "Forgejo.example.org"), "other-case");
  EXPECT_EQ(tokenFromTeaConfig(env_, "missing.example.org"), "");
  // Without HOME there is no place to look, which gives an empty token just like a host that is
  // not listed.
  env_.unset("HOME");
  EXPECT_EQ(tokenFromTeaConfig(env_, "forgejo.example.org"), "");
}

// A match decides the result even if it has no token: neither the second login for the same host
// nor the other file is consulted.
TEST_F(IdentityCredentials, FirstMatchingTeaLoginEndsTheSearchEvenWhenEmpty) {
  teaConfig("logins:\n  - url: https://forgejo.example.org\n  - url: https://forgejo.example.org\n    token: later\n");
  macTeaConfig("logins:\n  - url: https://forgejo.example.org\n    token: mac\n");
  EXPECT_EQ(tokenFromTeaConfig(env_, "forgejo.example.org"), "");
}

TEST_F(IdentityCredentials, UnusableTeaFilesAreSkipped) {
  macTeaConfig("logins:\n  - url: https://forgejo.example.org\n    token: mac\n");
  // Each text is either unusable or holds no login, so the search must go on to the second file.
  // Where a token is present it is "x", so a lenient reading would show up as "x" instead of
  // "mac".
  for (std::string first : {
           "logins: [unclosed\n",                                                                // not YAML
           "- just\n- a list\n",                                                                 // not a mapping
           "logins: {url: https://forgejo.example.org, token: x}\n",                             // logins not a list
           "logins:\n  - url: [https://forgejo.example.org]\n    token: x\n",                    // url not a scalar
           "logins:\n  - url: https://forgejo.example.org\n    url: https://x\n    token: x\n",  // duplicate key
           "",
           "logins:\n",
       }) {
    SCOPED_TRACE(first);
    teaConfig(first);
    EXPECT_EQ(tokenFromTeaConfig(env_, "forgejo.example.org"), "mac");
  }
}

TEST_F(IdentityCredentials, ResolveTokenOrder) {
  teaConfig("logins:\n  - url: https://forgejo.example.org\n    token: tea\n");
  env_.set("BRASK_SLOT", "brask-slot-1");
  // Saved only as a decoy: if resolveToken looked at the store, the second check below would give
  // "slot" instead of "tea".
  ASSERT_TRUE(saveSlotCredentials(env_, "brask-slot-1", "slot", "", "", ""));

  env_.set("FORGEJO_TOKEN", "env");
  // value_or turns an error into "?", so an unexpected failure shows as a plain mismatch.
  EXPECT_EQ(resolveToken(ctx(), "forgejo.example.org").value_or("?"), "env");
  env_.set("FORGEJO_TOKEN", "");
  // The slot's entry is not one of resolveToken's sources.
  EXPECT_EQ(resolveToken(ctx(), "forgejo.example.org").value_or("?"), "tea");
  // The tea file lists a different host, so no source is left and the error names the ones this
  // resolver knows.
  auto got = resolveToken(ctx(), "other.example.org");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(IdentityCredentials, ResolveForgejoTokenOrder) {
  teaConfig("logins:\n  - url: https://forgejo.example.org\n    token: tea\n");
  ASSERT_TRUE(saveSlotCredentials(env_, "brask-slot-1", "slot1", "", "", ""));
  // Slot 2 has an entry but no Forgejo token in it, which must count as nothing found and let tea
  // answer.
  ASSERT_TRUE(saveSlotCredentials(env_, "brask-slot-2", "", "", "m2", "@m2:x"));

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string workingDir;
    std::string host;
    std::string want;  // "" means the resolver's error
  };
  // Unlike resolveToken, this resolver places the slot's entry between the environment and tea.
  // The environment value is returned with its spaces, and the slot may come from BRASK_SLOT or
  // from a component of the working directory.
  const Case cases[] = {
      {"env beats the slot's entry",
       {{"FORGEJO_TOKEN", " env "}, {"BRASK_SLOT", "brask-slot-1"}},
       "/",
       "forgejo.example.org",
       " env "},
      {"slot entry from BRASK_SLOT", {{"BRASK_SLOT", "brask-slot-1"}}, "/", "forgejo.example.org", "slot1"},
      {"slot entry from the working directory", {}, "/src/brask-slot-1/x", "forgejo.example.org", "slot1"},
      {"entry without a Forgejo token", {{"BRASK_SLOT", "brask-slot-2"}}, "/", "forgejo.example.org", "tea"},
      {"slot without an entry", {{"BRASK_SLOT", "brask-slot-9"}}, "/", "forgejo.example.org", "tea"},
      {"no slot", {}, "/", "forgejo.example.org", "tea"},
      {"nothing", {{"BRASK_SLOT", "brask-slot-2"}}, "/", "other.example.org", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set; a leftover FORGEJO_TOKEN would win over the other
    // sources.
    env_.unset("FORGEJO_TOKEN");
    env_.unset("BRASK_SLOT");
    for (const auto& [k, v] : c.env) env_.set(k, v);
    workingDir_ = c.workingDir;
    auto got = resolveForgejoToken(ctx(), c.host);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "no Forgejo token found; set FORGEJO_TOKEN, run 'brask forgejo provision --save', or configure tea");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(IdentityCredentials, BrokenStoreFallsThrough) {
  teaConfig("logins:\n  - url: https://forgejo.example.org\n    token: tea\n");
  // An empty file makes loading fail, as the decode cases show. The resolvers treat that as no
  // entry and move on, so a damaged store does not hide a usable token elsewhere.
  writeText(store_, "");
  env_.set("BRASK_SLOT", "brask-slot-1");
  env_.set("MATRIX_BOT_TOKEN", "bot");
  EXPECT_EQ(resolveForgejoToken(ctx(), "forgejo.example.org").value_or("?"), "tea");
  EXPECT_EQ(resolveMatrixToken(ctx()).value_or("?"), "bot");
}

TEST_F(IdentityCredentials, ResolveMatrixTokenOrder) {
  ASSERT_TRUE(saveSlotCredentials(env_, "kube-slot-3", "", "", "slot-m", ""));
  // The slot is one dot-separated part of the host name, here the middle one, and selects the
  // entry saved above.
  hostname_ = std::string("agent.kube-slot-3.pods");
  env_.set("MATRIX_TOKEN", "env-m");
  // The bot token is set from the start, so the slot's entry winning further down shows that the
  // bot token ranks below it.
  env_.set("MATRIX_BOT_TOKEN", "bot-m");
  EXPECT_EQ(resolveMatrixToken(ctx()).value_or("?"), "env-m");
  env_.set("MATRIX_TOKEN", "");
  EXPECT_EQ(resolveMatrixToken(ctx()).value_or("?"), "slot-m");
  // This name contains no slot, so the saved entry is out of reach although it is still in the
  // store.
  hostname_ = std::string("workstation");
  EXPECT_EQ(resolveMatrixToken(ctx()).value_or("?"), "bot-m");
  env_.unset("MATRIX_BOT_TOKEN");
  auto got = resolveMatrixToken(ctx());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "no Matrix token found; set MATRIX_TOKEN, run 'brask matrix provision --save', or set MATRIX_BOT_TOKEN");
}

}  // namespace
}  // namespace brask::identity
