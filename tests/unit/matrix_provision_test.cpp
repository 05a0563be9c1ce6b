// `matrix provision` against a fake kubectl that plays mas-cli: the exact
// argument vectors, user and display names, existing users, the token picked
// out of the tool's output, error nesting, output formats and the credential
// store.
#include <brask/site_defaults.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "matrix/provision.h"
#include "support/command.h"
#include "support/fake_kubectl.h"
#include "support/golden.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace brask::matrix {
namespace {

using testing::CommandHarness;
using testing::FakeKubectl;
using testing::ScopedEnv;

// mas-cli as the command sees it: register-user remembers users (a second
// registration says "User already exists" on standard error) and
// issue-compatibility-token logs a new token each call. Files in FIXTURES
// script failures per user.
constexpr const char* kMasCli = R"(
case "$8" in
  register-user)
    user="${@: -1}"
    if [ -e "$FIXTURES/fail-register-$user" ]; then cat "$FIXTURES/fail-register-$user"; exit 2; fi
    if [ -e "$FIXTURES/exists-$user" ]; then echo "Error: User already exists" >&2; exit 1; fi
    touch "$FIXTURES/exists-$user"
    echo "INFO mas_cli::commands::manage: User registered username=$user" ;;
  issue-compatibility-token)
    user="$9"
    if [ -e "$FIXTURES/notoken-$user" ]; then echo "  INFO token issued, see the log  "; exit 0; fi
    n=$(( $(cat "$FIXTURES/count" 2>/dev/null || echo 0) + 1 )); echo $n > "$FIXTURES/count"
    echo "INFO mas_cli::commands::manage: Compatibility token issued: mct_${user//-/_}_$n compat_access_token.id=01HX" ;;
esac
)";

// Returns the file byte for byte. A file that can't be opened gives an empty string, so a missing
// store shows up as a mismatch in the caller's comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// (subcommand, display name or "", user) of each call.
std::vector<std::vector<std::string>> summary(const FakeKubectl& k) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : k.calls()) {
    // The first seven arguments, 0 to 6, are the kubectl exec prefix ending in "mas-cli manage",
    // so 7 is the subcommand that the script sees as $8. Registration has its options at 8 to 10,
    // the display name at 11 and the user at 12; a token request has the user at 8. A change in
    // the option order must be followed here, and at() throws when a call is too short.
    if (c.args.at(7) == "register-user")
      out.push_back({c.args.at(7), c.args.at(11), c.args.at(12)});
    else
      out.push_back({c.args.at(7), "", c.args.at(8)});
  }
  return out;
}

// Puts the fake kubectl first in line through PATH and points the credential store at a new
// temporary directory. Registered users and the token counter live in the fake's fixture
// directory, so several runs within one test build on each other.
class MatrixProvision : public ::testing::Test {
 protected:
  FakeKubectl kubectl_;
  // Must stay below kubectl_: members are initialised in declaration order and this one asks
  // kubectl_ for its path.
  ScopedEnv path_{"PATH", kubectl_.pathValue()};
  CommandHarness h_;
  // The conf directory isn't created here, so the first --save has to make it.
  std::string store_ = testing::makeTempDir("brask-mprov") + "/conf/credentials.json";

  MatrixProvision() {
    kubectl_.respond(kMasCli);
    h_.env.set("BRASK_CREDENTIALS_PATH", store_);
  }

  // Takes its arguments by value because it puts the command and a fixed homeserver in front of
  // them.
  testing::CommandRun provision(std::vector<std::string> args) {
    args.insert(args.begin(), {"matrix", "provision", "--homeserver", "chat.test"});
    return h_.run(args);
  }
  // Writes a file that kMasCli looks for. For "exists-" and "notoken-" its presence is enough; for
  // "fail-register-" the content is what the tool prints before it exits with 2.
  void script(const std::string& file, const std::string& content = "") {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // run starts.
    std::ofstream(kubectl_.fixtures() + "/" + file) << content;
  }
};

// An operator and a slot number give a display name like "Claude KDX-3", with the agent
// capitalised and the operator in upper case. If either is missing, the slot name goes in
// brackets, as in "Claude (alpha)", though the user name may still hold the operator. Each account
// takes two calls, registration and then token.
TEST_F(MatrixProvision, UserAndDisplayNames) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::vector<std::string>> calls;
    // An empty string means that the output of this row isn't compared.
    std::string json;
  } cases[] = {
      {{"--dispatcher", "--operator", "kdx"},
       {{"register-user", "Claude KDX Dispatcher", "claude-kdx-dispatcher"},
        {"issue-compatibility-token", "", "claude-kdx-dispatcher"}},
       R"([
  {
    "slot": "brask-dispatcher",
    "username": "claude-kdx-dispatcher",
    "mxid": "@claude-kdx-dispatcher:chat.test",
    "token": "mct_claude_kdx_dispatcher_1",
    "created": true
  }
]
)"},
      {{"--slot", "brask-slot-3", "--operator", "kdx", "--slot", "brask-slot-3"},
       {{"register-user", "Claude KDX-3", "claude-kdx-3"},
        {"issue-compatibility-token", "", "claude-kdx-3"},
        {"register-user", "Claude KDX-3", "claude-kdx-3"},
        {"issue-compatibility-token", "", "claude-kdx-3"}},
       // The second run over the same account only adds a token.
       R"([
  {
    "slot": "brask-slot-3",
    "username": "claude-kdx-3",
    "mxid": "@claude-kdx-3:chat.test",
    "token": "mct_claude_kdx_3_1",
    "created": true
  },
  {
    "slot": "brask-slot-3",
    "username": "claude-kdx-3",
    "mxid": "@claude-kdx-3:chat.test",
    "token": "mct_claude_kdx_3_2",
    "created": false
  }
]
)"},
      {{"--slot", "brask-slot-3"},
       {{"register-user", "Claude (brask-slot-3)", "brask-slot-3-bot"},
        {"issue-compatibility-token", "", "brask-slot-3-bot"}},
       ""},
      {{"--slot", "alpha", "--operator", "kdx"},
       {{"register-user", "Claude (alpha)", "claude-kdx-alpha"}, {"issue-compatibility-token", "", "claude-kdx-alpha"}},
       ""},
      {{"--slot", "kube-slot-05", "--agent", "qwen", "--operator", "kdx", "--dispatcher"},
       {{"register-user", "Qwen KDX-05", "qwen-kdx-05"},
        {"issue-compatibility-token", "", "qwen-kdx-05"},
        {"register-user", "Qwen KDX Dispatcher", "qwen-kdx-dispatcher"},
        {"issue-compatibility-token", "", "qwen-kdx-dispatcher"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(1));
    // A fake of its own for each row, put in front of the fixture's by the PATH below. With a
    // shared one, calls would pile up and the counter would run on, so the second row would no
    // longer start with a token ending in _1.
    FakeKubectl k;
    k.respond(kMasCli);
    ScopedEnv path("PATH", k.pathValue());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    auto r = provision(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(summary(k), c.calls);
    if (!c.json.empty()) {
      EXPECT_EQ(r.out, c.json);
    }
  }
}

TEST_F(MatrixProvision, ArgumentVectorsAndTable) {
  // Makes the registration of the second slot's user fail with "User already exists". The run must
  // take that for success and show "no" under CREATED.
  script("exists-claude-kdx-2");
  // Goes past provision() to give its own namespace and a homeserver with a scheme. The table
  // below is also what a format of "yaml" is expected to print.
  auto r = h_.run({"matrix", "provision", "--namespace", "chat-ns", "--homeserver", "https://chat.test", "--operator",
                   "kdx", "--slot", "brask-slot-1", "--slot", "brask-slot-2", "--format", "yaml"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto all = kubectl_.calls();
  // Two slots with two calls each: the failed registration of claude-kdx-2 is still followed by
  // its token request.
  ASSERT_EQ(all.size(), 4u);
  const std::vector<std::string> prefix = {
      "exec", "-n", "chat-ns", "deployment/matrix-matrix-authentication-service", "--", "mas-cli", "manage"};
  // Puts the common prefix before the arguments that differ, so the comparison covers the whole
  // vector and not just the end of it.
  auto with = [&](std::vector<std::string> rest) {
    auto v = prefix;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  EXPECT_EQ(all[0].args,
            with({"register-user", "--yes", "--no-admin", "--display-name", "Claude KDX-1", "claude-kdx-1"}));
  EXPECT_EQ(all[1].args, with({"issue-compatibility-token", "claude-kdx-1"}));
  for (const auto& c : all) EXPECT_EQ(c.input, "");
  // An existing user (the tool says so on standard error) still gets a token;
  // the scheme of --homeserver is not part of the Matrix IDs.
  EXPECT_EQ(r.out,
            "SLOT                 USERNAME             CREATED  MXID                                          TOKEN\n" +
                std::string(120, '-') +
                "\n"
                "brask-slot-1         claude-kdx-1         yes      @claude-kdx-1:chat.test                       "
                "mct_claude_kdx_1_1\n"
                "brask-slot-2         claude-kdx-2         no       @claude-kdx-2:chat.test                       "
                "mct_claude_kdx_2_2\n");
  // The tool's "already exists" line is used to recognise the case and must not reach the user.
  EXPECT_EQ(r.err, "");
  // The store path is set for the whole fixture, but without --save nothing may be written there.
  EXPECT_FALSE(std::filesystem::exists(store_));
}

// The last two rows also name a valid slot. It must not be provisioned either: an argument error
// stops the whole run, not just the part it belongs to.
TEST_F(MatrixProvision, ChecksBeforeAnyChildProcess) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{}, "at least one --slot or --dispatcher is required"},
      {{"--operator", "kdx"}, "at least one --slot or --dispatcher is required"},
      {{"--slot", "brask-slot-1", "--dispatcher"}, "--dispatcher requires --operator"},
      {{"--slot", "brask-slot-1", "--agent", ""}, "--agent must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = provision(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.want);
  }
  // The rows share the fixture's kubectl, so this one count covers all of them.
  EXPECT_EQ(kubectl_.calls().size(), 0u);
}

// The first failing account ends the run with nested context and nothing on
// standard output; accounts before it exist and, with --save, are stored.
TEST_F(MatrixProvision, FailuresNestAndKeepEarlierAccounts) {
  // Registration fails for claude-kdx-2 and for the dispatcher, while claude-kdx-3 registers and
  // then gets a log line without a token, with exit status 0. The missing mct_ text alone must
  // make that an error.
  script("fail-register-claude-kdx-2", "Error from server (NotFound): pods \"mas\" not found\n");
  script("notoken-claude-kdx-3");
  script("fail-register-claude-kdx-dispatcher", "boom\n");
  struct Case {
    std::vector<std::string> args;
    // The message reads from the outside in: account, step, tool call, cause, then the tool's
    // output on a new line. That output is trimmed, so the spaces around the INFO line and the
    // newline after "boom" are gone. The first row says nothing about brask-slot-3, because the
    // run ends at slot 2.
    const char* want;
  } cases[] = {
      {{"--slot", "brask-slot-1", "--slot", "brask-slot-2", "--slot", "brask-slot-3"},
       "slot brask-slot-2: register \"claude-kdx-2\": register-user \"claude-kdx-2\": exit status 2\n"
       "Error from server (NotFound): pods \"mas\" not found"},
      {{"--slot", "brask-slot-3"},
       "slot brask-slot-3: issue token for \"claude-kdx-3\": issue-compatibility-token \"claude-kdx-3\": no mct_ "
       "token in output:\nINFO token issued, see the log"},
      {{"--dispatcher"},
       "dispatcher: register \"claude-kdx-dispatcher\": register-user \"claude-kdx-dispatcher\": exit status 2\nboom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = c.args;
    // The rows write to one store, so the check after the loop sees what all three runs left
    // behind.
    args.insert(args.end(), {"--operator", "kdx", "--save"});
    auto r = provision(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.want);
    // Holds in the first row too, where brask-slot-1 was finished: its result isn't printed once a
    // later account fails.
    EXPECT_EQ(r.out, "");
  }
  // Only brask-slot-1 got through.
  EXPECT_EQ(readFile(store_),
            "{\n  \"brask-slot-1\": {\n    \"matrix_token\": \"mct_claude_kdx_1_1\",\n    \"matrix_mxid\": "
            "\"@claude-kdx-1:chat.test\"\n  }\n}\n");

  // kubectl itself missing is the run's error, with no output after it.
  ScopedEnv noKubectl("PATH", "/nonexistent");
  auto r = provision({"--slot", "brask-slot-1"});
  // Without --operator the user is brask-slot-1-bot. There is no tool output to add, so the
  // message ends with the newline that would have come before it.
  EXPECT_EQ(r.message,
            "slot brask-slot-1: register \"brask-slot-1-bot\": register-user \"brask-slot-1-bot\": exec: \"kubectl\": "
            "executable file not found in $PATH\n");
}

TEST_F(MatrixProvision, SaveKeepsForgejoFieldsAndTheStoreIsPrivate) {
  auto r = provision({"--slot", "brask-slot-1", "--save"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  namespace fs = std::filesystem;
  // The first save created both the file and its directory, so these are the modes the command
  // itself picks.
  EXPECT_EQ(fs::status(store_).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(fs::path(store_).parent_path()).permissions(), fs::perms(0700));

  // Replaces the content with a hand-made store. Opening an existing file doesn't change its mode,
  // so it stays 0600.
  std::ofstream(store_, std::ios::trunc)
      << R"({"brask-slot-1":{"forgejo_token":"ft","forgejo_username":"claude-kdx-1","matrix_token":"old"},)"
      << R"("brask-slot-9":{"forgejo_token":"f9"}})";
  r = provision({"--slot", "brask-slot-1", "--operator", "kdx", "--dispatcher", "--save"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Just the Matrix fields of the accounts in this run change: "old" is replaced, the forgejo
  // fields stay and brask-slot-9 is untouched. The dispatcher was provisioned last but is written
  // first, as entries come in name order. Token 1 went to the first run, so the slot gets 2 and
  // the dispatcher 3.
  EXPECT_EQ(readFile(store_), R"({
  "brask-dispatcher": {
    "matrix_token": "mct_claude_kdx_dispatcher_3",
    "matrix_mxid": "@claude-kdx-dispatcher:chat.test"
  },
  "brask-slot-1": {
    "forgejo_token": "ft",
    "forgejo_username": "claude-kdx-1",
    "matrix_token": "mct_claude_kdx_1_2",
    "matrix_mxid": "@claude-kdx-1:chat.test"
  },
  "brask-slot-9": {
    "forgejo_token": "f9"
  }
}
)");

  // A store that cannot be read is left alone: a warning, and the run goes on.
  std::ofstream(store_, std::ios::trunc) << "";
  // An empty file isn't valid JSON, not even an empty store, so parsing stops at EOF.
  r = provision({"--slot", "brask-slot-1", "--save", "--format", "json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "warning: could not save credentials for brask-slot-1: parsing " + store_ + ": EOF\n");
  // The new token must still be printed: it was issued but not saved, so this output is the user's
  // one copy. It is the fourth token of this test.
  EXPECT_NE(r.out.find("\"token\": \"mct_brask_slot_1_bot_4\""), std::string::npos) << r.out;
}

// Tokens never go into a store others can read: it is closed first, and
// the run says so once, however many slots it saves.
TEST_F(MatrixProvision, SaveTightensAStoreOthersCanRead) {
  namespace fs = std::filesystem;
  // The store has to exist before the run, and the fixture doesn't make its directory.
  fs::create_directories(fs::path(store_).parent_path());
  std::ofstream(store_) << "{}";
  // Sets the mode explicitly because the umask would normally strip bits from a newly created
  // file.
  fs::permissions(store_, fs::perms(0666));
  auto r = provision({"--slot", "brask-slot-1", "--slot", "brask-slot-2", "--save"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "warning: credential store " + store_ +
                       " could be read or written by others (mode 0666); tightened to 0600\n");
  EXPECT_EQ(fs::status(store_).permissions(), fs::perms(0600));
  // The second slot is in the store as well, so tightening the mode doesn't end the saving.
  EXPECT_NE(readFile(store_).find("\"brask-slot-2\""), std::string::npos);
}

// Needs neither the fake kubectl nor a store, so it does without the fixture. The help text holds
// the server name from site_defaults.h; a placeholder takes its place so that the golden file fits
// a build with another name.
TEST(MatrixProvisionHelp, Golden) {
  CommandHarness h;
  auto r = h.run({"matrix", "provision", "--help"});
  ASSERT_EQ(r.exitCode, 0);
  testing::expectGolden("matrix/provision_help.txt",
                        testing::withPlaceholders(r.out, {{site::kMatrixServerName, "<matrix-server-name>"}}));
}

}  // namespace
}  // namespace brask::matrix
