// The OS random source and unpadded URL-safe Base64; the fake kubectl and
// the fake process runner the cluster tests stand on.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/process.h"
#include "core/random.h"
#include "fakes/fake_runner.h"
#include "support/fake_kubectl.h"

namespace brask::random {
namespace {

// Inputs of one to four bytes cover each remainder of the length by three. One byte left over
// gives two characters, two give three, and none gives four for each three bytes.
TEST(CoreRandom, Base64URLNoPad) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff\xfe", "-__-"},
      {std::string("\0\0", 2), "AAA"},
  };
  // The inputs are std::string so that the two zero bytes count as data; a plain C string would
  // end before them.
  for (const auto& c : cases) EXPECT_EQ(base64URLNoPad(c.in), c.want);
  // Thirty bytes make ten full groups, or 40 characters, and the two bytes left make three more:
  // 43, where padding would have made it 44.
  EXPECT_EQ(base64URLNoPad(std::string(32, 'x')).size(), 43u);
}

TEST(CoreRandom, SecureStringUsesOnlyTheAlphabet) {
  auto s = secureString(4000, kAlphanumeric);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 4000u);
  // The set folds the draws into distinct characters, so the loop can show that none lies outside
  // the alphabet and the size that all 62 turned up.
  std::set<char> seen(s->begin(), s->end());
  for (char c : seen) EXPECT_NE(kAlphanumeric.find(c), std::string_view::npos);
  EXPECT_EQ(seen.size(), 62u);  // 4000 draws miss a character with odds below 1e-25
  // Two independent draws of 32 bytes match with odds of 2^-256, so equal ones mean a source that
  // repeats itself.
  EXPECT_NE(*secureBytes(32), *secureBytes(32));
  // An empty alphabet has nothing to draw from, so the result is an error and not an empty string.
  EXPECT_FALSE(secureString(1, ""));
}

TEST(TestingFakeKubectl, RecordsArgumentsAndInput) {
  testing::FakeKubectl k;
  // The reply is shell text run with the call's own arguments: get prints the fixture file, and
  // any other verb writes to stderr and exits with 1.
  k.respond(R"(if [ "$1" = get ]; then cat "$FIXTURES/out.txt"; exit 0; fi; echo "no such thing" >&2; exit 1)");
  { std::ofstream(k.fixtures() + "/out.txt") << "pod/x\n"; }
  auto env = process::mergeEnvironment(process::currentEnvironment(), {"PATH=" + k.pathValue()});
  // The argument with a space and the empty one show that argv reaches the child word by word;
  // joined into one line, they would split or vanish.
  auto r = process::runProcess({.argv = {"kubectl", "get", "a b", ""}, .env = env});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "pod/x\n");
  r = process::runProcess({.argv = {"kubectl", "apply", "-f", "-"}, .env = env, .input = "kind: Secret\n"});
  // A non-zero exit still counts as a completed run: the result holds a value, and the failure is
  // read from exitCode.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_EQ(r->err, "no such thing\n");
  auto calls = k.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"get", "a b", ""}));
  EXPECT_EQ(calls[0].input, "");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"apply", "-f", "-"}));
  EXPECT_EQ(calls[1].input, "kind: Secret\n");
}

// Each output stream lands where the caller asked; a run nothing stubbed,
// and a stub nothing ran, fail the test.
TEST(TestingFakeRunner, AnswersRecordsAndHoldsTheTestToItsStubs) {
  fakes::FakeRunner k;
  // The pattern is held against the words joined by spaces, and this one stub answers both get
  // runs below.
  k.on("kubectl get .*", {.out = "pod/x\n", .err = "warning\n"});
  k.on("kubectl apply -f -", {.exitCode = 1, .err = "denied\n"});
  k.on("kubectl delete .*", {.signal = 15});
  k.on("mas-cli", {.startError = "exec: \"mas-cli\": executable file not found in $PATH"});
  ProcessRunner run = k.runner();

  auto r = run({.argv = {"kubectl", "get", "a b"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "pod/x\n");
  EXPECT_EQ(r->err, "warning\n");
  // With stderr sent to stdout, the warning follows the regular output in the same string.
  r = run({.argv = {"kubectl", "get", "c"}, .err = process::Output::toStdout});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "pod/x\nwarning\n");
  r = run({.argv = {"kubectl", "apply", "-f", "-"},
           .input = "kind: Secret\n",
           .out = process::Output::passThrough,
           .err = process::Output::passThrough});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status().error().message(), "exit status 1");
  EXPECT_EQ(k.shown(), "denied\n");
  r = run({.argv = {"kubectl", "delete", "pod"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status().error().message(), "signal: terminated");
  // A start error makes the result itself an error, unlike the exit status and the signal above,
  // which sit inside a successful result.
  r = run({.argv = {"mas-cli"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"mas-cli\": executable file not found in $PATH");
  auto calls = k.calls();
  // The run that failed to start is recorded too, which makes five.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"kubectl", "get", "a b"}));
  EXPECT_EQ(calls[2].input, "kind: Secret\n");
  // This has to come before the unmatched run below, which makes the next verify fail.
  k.verify();

  EXPECT_FALSE(run({.argv = {"kubectl", "exec"}}));
  EXPECT_NONFATAL_FAILURE(k.verify(), "fake runner: unmatched run kubectl exec");
  // A fresh runner keeps the two complaints apart, since the macro accepts exactly one failure and
  // k already has its own.
  fakes::FakeRunner unused;
  unused.on("git status", {});
  EXPECT_NONFATAL_FAILURE(unused.verify(), "fake runner: unused stub git status");
}

}  // namespace
}  // namespace brask::random
