// Slot identity: the lookup order, the directory and host name conventions
// and the slot-info command's output.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>

#include "core/context.h"
#include "identity/slot.h"

namespace brask::identity {
namespace {

// Owns the streams, the environment and the two canned system answers that a Context works on.
// Left as it is, the host name read fails and the directory is "/", so a test that sets nothing
// gets no slot from either.
struct FakeHost {
  std::istringstream in;
  std::ostringstream out, err;
  MapEnv env;
  Result<std::string> hostname = fail(Error::fromErrno("hostname", "", EPERM));
  Result<std::string> workingDir = std::string("/");

  // The two lambdas capture this and read the fields when called, and the streams can't be copied,
  // so the host must outlive the Context and stay where it is.
  Context ctx() {
    return Context{in, out, err, env, [this] { return hostname; }, [this] { return workingDir; }, systemNow};
  }
};

// The prefix must open the word; a signed decimal number follows and text after it is ignored, so
// "brask-slot-12-review" gives 12. Zero and negative numbers parse but are refused.
TEST(IdentitySlotScan, FollowsSscanfRules) {
  struct Case {
    std::string word;
    std::optional<long long> want;
  };
  // 9223372036854775807 is the largest long long. One more must give no value instead of being
  // clamped to that limit, which would pass for a real slot.
  const Case cases[] = {
      {"brask-slot-3", 3},
      {"brask-slot-12-review", 12},
      {"brask-slot-007", 7},
      {"brask-slot-+3", 3},
      {"brask-slot-9223372036854775807", 9223372036854775807LL},
      {"brask-slot-0", std::nullopt},
      {"brask-slot--3", std::nullopt},
      {"brask-slot-x", std::nullopt},
      {"brask-slot-", std::nullopt},
      {"brask-slot-+", std::nullopt},
      {"Brask-slot-1", std::nullopt},
      {"my-brask-slot-1", std::nullopt},
      {"brask-slot-9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(scanSlotWord(c.word, "brask-slot-"), c.want);
  }
}

// Unlike scanSlotWord, this returns text, so "03" keeps its zero, and it wants the digits at the
// very end: "brask-slot-12-review" scans as 12 but has no slot number here. What stands before the
// hyphen doesn't matter, as "-42" shows.
TEST(IdentitySlotNumber, DigitsAfterTheLastHyphenAtTheEnd) {
  EXPECT_EQ(slotNumber("brask-slot-3"), "3");
  EXPECT_EQ(slotNumber("brask-slot-03"), "03");
  EXPECT_EQ(slotNumber("kube-slot-7"), "7");
  EXPECT_EQ(slotNumber("-42"), "42");
  EXPECT_EQ(slotNumber("brask-slot-12-review"), std::nullopt);
  EXPECT_EQ(slotNumber("brask-slot-"), std::nullopt);
  EXPECT_EQ(slotNumber("slot7"), std::nullopt);
  EXPECT_EQ(slotNumber(""), std::nullopt);
}

// With an operator the name is agent, operator and slotNumber, joined by hyphens; when slotNumber
// finds nothing, the whole slot name takes its place. Without an operator the agent is dropped too
// and the slot name gets "-bot".
TEST(IdentitySlotUsername, Rules) {
  struct Case {
    const char *agent, *operatorName, *slot, *want;
  } cases[] = {
      {"claude", "kdx", "brask-slot-3", "claude-kdx-3"},
      {"claude", "kdx", "brask-slot-12", "claude-kdx-12"},
      {"claude", "kdx", "brask-slot-07", "claude-kdx-07"},  // leading zero kept
      {"qwen", "kdx", "brask-slot-5", "qwen-kdx-5"},
      {"qwen", "kdx", "reviewer", "qwen-kdx-reviewer"},  // no number: the whole name
      {"claude", "kdx", "brask-slot-3-review", "claude-kdx-brask-slot-3-review"},
      {"claude", "", "brask-slot-3", "brask-slot-3-bot"},  // no operator: legacy
      {"qwen", "", "reviewer", "reviewer-bot"},
      {"Claude", "KDX", "Kube-Slot-2", "Claude-KDX-2"},  // nothing lower-cased
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(slotUsername(c.agent, c.operatorName, c.slot), c.want);
  }
}

// The search goes from the last component towards the root and takes the first usable one, so
// "/a/brask-slot-2/brask-slot-0" skips the zero and settles on brask-slot-2. The name stays as the
// directory spells it, "03" included.
TEST(IdentitySlotPath, DeepestMatchingDirectoryWins) {
  struct Case {
    std::string path;
    std::string name;
    int port;
  };
  // A brask slot N gets port 19998 + N: 1 gives 19999, 3 gives 20001, 12 gives 20010. A kube slot
  // gets 19999 whatever its number.
  const Case cases[] = {
      {"/home/u/src/brask-slot-3/tools/x", "brask-slot-3", 20001},
      {"/w/brask-slot-1", "brask-slot-1", 19999},
      {"/w/brask-slot-2/", "brask-slot-2", 20000},
      {"/a/brask-slot-2/b/kube-slot-5/c", "kube-slot-5", 19999},
      {"/a/kube-slot-5/brask-slot-2/c", "brask-slot-2", 20000},
      {"/a/brask-slot-2/brask-slot-0", "brask-slot-2", 20000},
      {"/w/brask-slot-12-review", "brask-slot-12-review", 20010},
      {"/w/brask-slot-03//x/", "brask-slot-03", 20001},
      {"/w/kube-slot-07", "kube-slot-07", 19999},
      {"brask-slot-4/x", "brask-slot-4", 20002},
      // No port fits so large a number; the walk goes on to the parent.
      {"/w/brask-slot-1/brask-slot-9999999999", "brask-slot-1", 19999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = slotInfoFromPath(c.path);
    // A failed ASSERT leaves the whole test, not just this row, so later rows don't run; it also
    // keeps got from being read when it holds an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->port, c.port);
  }
}

// The message quotes the path exactly as passed in, so an empty one leaves nothing after "current
// path: ".
TEST(IdentitySlotPath, NoMatchNamesThePathGiven) {
  for (std::string p : {"/", "/home/u/src/brask", "relative/dir", ""}) {
    auto got = slotInfoFromPath(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "not inside a brask-slot-N or kube-slot-N worktree (current path: " + p + ")");
  }
}

// Here the name is built again from the parsed number, so "kube-slot-07" becomes "kube-slot-7",
// whereas a directory name keeps its zero.
TEST(IdentitySlotHostname, FirstKubeSlotComponentRebuildsTheName) {
  auto got = slotInfoFromHostnameStr("agent.kube-slot-07.pods.example");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "kube-slot-7");
  EXPECT_EQ(got->port, 19999);

  // kube-slot-0 is passed over because zero is no slot. kube-slot-2x scans as 2 and wins over the
  // later kube-slot-3, and its trailing "x" is lost in the rebuilt name.
  got = slotInfoFromHostnameStr("kube-slot-0.kube-slot-2x.kube-slot-3");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "kube-slot-2");

  // The brask prefix counts in a directory path but not in a host name.
  got = slotInfoFromHostnameStr("brask-slot-2.example.org");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "hostname \"brask-slot-2.example.org\" contains no kube-slot-N component");
}

// FakeHost's default host name is the failure under test. Its own message already starts with
// "hostname: ", hence the doubled word after the "reading hostname: " prefix.
TEST(IdentitySlotHostname, ReadFailureIsWrapped) {
  FakeHost h;
  auto got = slotInfoFromHostname(h.ctx());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reading hostname: hostname: operation not permitted");
}

// A non-empty BRASK_SLOT comes first, then the host name, then the directory. The variable is
// neither checked nor used for the port: brask-slot-4 gets 19999 from it, while a directory of
// that name gives 20002.
TEST(IdentitySlotCurrent, LookupOrder) {
  struct Case {
    std::string name;
    // No value leaves BRASK_SLOT unset; an empty string sets it to nothing. Both must fall through
    // to the next source.
    std::optional<std::string> braskSlot;
    Result<std::string> hostname;
    Result<std::string> workingDir;
    std::string wantName;
    int wantPort;
  };
  const Result<std::string> noHost = fail("hostname: operation not permitted");
  const Case cases[] = {
      {"env wins with the default port", "brask-slot-4", std::string("kube-slot-1"), std::string("/w/brask-slot-1"),
       "brask-slot-4", 19999},
      {"env taken unchanged", "anything goes", noHost, std::string("/"), "anything goes", 19999},
      {"empty env ignored", "", noHost, std::string("/home/u/src/brask-slot-3/tools/x"), "brask-slot-3", 20001},
      {"host name before directory", std::nullopt, std::string("x.kube-slot-07.y"), std::string("/w/brask-slot-2"),
       "kube-slot-7", 19999},
      {"host name without slot falls through", std::nullopt, std::string("workstation.lan"),
       std::string("/w/brask-slot-2"), "brask-slot-2", 20000},
      {"unreadable host name falls through", std::nullopt, noHost, std::string("/w/kube-slot-5/c"), "kube-slot-5",
       19999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    if (c.braskSlot) h.env.set("BRASK_SLOT", *c.braskSlot);
    h.hostname = c.hostname;
    h.workingDir = c.workingDir;
    auto got = currentSlotInfo(h.ctx());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, c.wantName);
    EXPECT_EQ(got->port, c.wantPort);
  }
}

// The host name fails here as well, by FakeHost's default, but that error is dropped. The caller
// sees the error of the directory, the last source tried.
TEST(IdentitySlotCurrent, WorkingDirectoryErrors) {
  FakeHost h;
  h.workingDir = fail(Error::fromErrno("getwd", "", ENOENT));
  auto got = currentSlotInfo(h.ctx());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "getting working directory: getwd: no such file or directory");

  // The same host is used again with a new answer; this time the directory can be read but matches
  // nothing.
  h.workingDir = std::string("/home/u");
  got = currentSlotInfo(h.ctx());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "not inside a brask-slot-N or kube-slot-N worktree (current path: /home/u)");
}

TEST(IdentitySlotInfoCommand, PrintsNameAndPort) {
  FakeHost h;
  h.workingDir = std::string("/src/brask-slot-3/tools");
  Context ctx = h.ctx();
  ASSERT_TRUE(runSlotInfo(ctx));
  EXPECT_EQ(h.out.str(), "slot=brask-slot-3\nport=20001\n");
}

// The output is eval'd: a name that is more than a plain word comes back
// as one quoted word; one that follows the convention prints unchanged.
TEST(IdentitySlotInfoCommand, QuotesANameForTheShell) {
  // A single quote can't stand inside single quotes, so the one in "my slot's" closes the quoted
  // part, adds an escaped quote and opens a new part: 'my slot'\''s'. The semicolon in the last
  // row must stay within the word, or eval would run touch.
  const std::pair<std::string, std::string> cases[] = {
      {"kube-slot-2", "slot=kube-slot-2\nport=19999\n"},
      {"my slot's", "slot='my slot'\\''s'\nport=19999\n"},
      {"s;touch x", "slot='s;touch x'\nport=19999\n"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    // A new host for each row, so that out starts empty and can be compared whole.
    FakeHost h;
    h.env.set("BRASK_SLOT", name);
    Context ctx = h.ctx();
    ASSERT_TRUE(runSlotInfo(ctx));
    EXPECT_EQ(h.out.str(), want);
  }
}

// The lookup has to succeed before the first byte is written, since a caller that evals the output
// would act on a partial one.
TEST(IdentitySlotInfoCommand, FailurePrintsNothing) {
  FakeHost h;
  h.workingDir = std::string("/tmp");
  Context ctx = h.ctx();
  auto r = runSlotInfo(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not inside a brask-slot-N or kube-slot-N worktree (current path: /tmp)");
  EXPECT_EQ(h.out.str(), "");
}

}  // namespace
}  // namespace brask::identity
