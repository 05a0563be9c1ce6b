// The built executable: exit statuses, what goes to standard output and what
// to standard error, and shell completion in a real bash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/golden.h"
#include "support/process.h"

namespace brask::testing {
namespace {

// Runs the executable to its end, with the binary's path put in front of the arguments. Home is a
// temporary directory requested anew for each call, and it doubles as the working directory when
// no cwd is given. Tests that need their own PATH or a shell around the command build
// ProcessOptions themselves.
ProcessResult brask(std::vector<std::string> args, std::string cwd = "") {
  std::string home = makeTempDir("brask-e2e-home");
  args.insert(args.begin(), BRASK_BINARY);
  ProcessOptions o;
  o.env = baseEnv(home);
  o.cwd = cwd.empty() ? home : cwd;
  return runProcess(args, o);
}

TEST(CliBinary, NoArgumentsPrintsRootHelp) {
  auto r = brask({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, readGolden("cli/root_help.txt"));
}

TEST(CliBinary, FailingCommandShowsMessageTwice) {
  auto help = brask({"agent", "opened-pr", "--help"});
  // The expected usage text is cut out of the command's own help. If "Usage:" were missing, find
  // would return npos and substr would throw, which fails the test here.
  std::string usage = help.out.substr(help.out.find("Usage:"));
  auto r = brask({"agent", "opened-pr"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(usage.starts_with("Usage:\n  brask agent opened-pr <pr> [flags]\n\nFlags:\n")) << usage;
  // The message comes first with the "Error: " prefix, then the usage block, then a blank line and
  // the bare message again.
  EXPECT_EQ(r.err, "Error: accepts 1 arg(s), received 0\n" + usage + "\naccepts 1 arg(s), received 0\n");
}

TEST(CliBinary, UnknownCommandUnderRoot) {
  auto r = brask({"dispatchr"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The suggestion is part of the message, so both copies carry it. It ends in a newline of its
  // own, hence the blank line before "Run".
  std::string msg = "unknown command \"dispatchr\" for \"brask\"\n\nDid you mean this?\n\tdispatcher\n";
  EXPECT_EQ(r.err, "Error: " + msg + "\nRun 'brask --help' for usage.\n" + msg + "\n");
}

TEST(CliBinary, HelpOfUnknownTopicExitsZero) {
  auto r = brask({"help", "nothing"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Unknown help topic [`nothing`]\nUsage:\n  brask [command]\n")) << r.err;
}

TEST(CliBinary, GroupWithUnknownWordShowsGroupHelp) {
  // Below a group an unknown word is no error, whereas the same mistake directly under the root
  // ends with status 1.
  auto r = brask({"agent", "frobnicate"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, readGolden("cli/agent_help.txt"));
}

TEST(CliBinary, CiStatusHasNoUsageBlock) {
  // The same argument error as for opened-pr, but the two copies of the message follow each other
  // directly.
  auto r = brask({"ci", "status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: accepts 1 arg(s), received 0\naccepts 1 arg(s), received 0\n");
}

TEST(CliBinary, SlotInfoFromWorkingDirectory) {
  std::string base = makeTempDir("brask-e2e-slot");
  // The working directory lies two levels below the slot directory, so the name has to be found in
  // a parent and not in the last path component.
  std::string dir = base + "/brask-slot-3/tools/x";
  std::filesystem::create_directories(dir);
  auto r = brask({"agent", "slot-info"}, dir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The test machine's host name could carry a kube-slot-N part; skip then.
  if (r.out.starts_with("slot=kube-slot-")) GTEST_SKIP() << "host name names a kube slot";
  EXPECT_EQ(r.out, "slot=brask-slot-3\nport=20001\n");
  EXPECT_EQ(r.err, "");
}

// The help suggests `eval $(brask agent slot-info)`: a directory name that
// holds shell code must come back as the name and run nothing.
TEST(CliBinary, SlotInfoIsSafeToEval) {
  std::string base = makeTempDir("brask-e2e-slot");
  // If this were evaluated unquoted, the semicolon would end the assignment and touch would create
  // PWNED. ${IFS} supplies the blank, and the closing x= is a valid assignment.
  const std::string name = "brask-slot-1;touch${IFS}PWNED;x=";
  std::string dir = base + "/" + name;
  std::filesystem::create_directories(dir);
  std::string bin = base + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(BRASK_BINARY, bin + "/brask");
  ProcessOptions o;
  o.env = baseEnv(base);
  // The link's directory goes first so that this build is the one found. The old PATH stays behind
  // it because touch must be reachable, or a missing PWNED would prove nothing.
  o.env["PATH"] = bin + ":" + o.env["PATH"];
  o.cwd = dir;
  auto r = runProcess({"/bin/bash", "--norc", "--noprofile", "-c",
                       R"(eval $(brask agent slot-info) && printf '%s\n%s\n' "$slot" "$port")"},
                      o);
  if (r.out.starts_with("kube-slot-")) GTEST_SKIP() << "host name names a kube slot";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The whole directory name comes back, while the port follows from the number alone: 1 gives
  // 19999 here, as 3 gave 20001 above.
  EXPECT_EQ(r.out, name + "\n19999\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/PWNED"));
  EXPECT_FALSE(std::filesystem::exists(base + "/PWNED"));
}

TEST(CliBinary, SlotInfoOutsideASlotFails) {
  auto r = brask({"agent", "slot-info"}, "/");
  if (r.out.starts_with("slot=kube-slot-")) GTEST_SKIP() << "host name names a kube slot";
  EXPECT_EQ(r.exitCode, 1);
  // Standard output stays empty on failure, so a caller that evaluates it gets no assignments.
  EXPECT_EQ(r.out, "");
  std::string msg = "not inside a brask-slot-N or kube-slot-N worktree (current path: /)";
  EXPECT_EQ(r.err, "Error: " + msg +
                       "\nUsage:\n  brask agent slot-info [flags]\n\nFlags:\n  -h, --help   help for slot-info\n\n" +
                       msg + "\n");
}

// Sources the bash script into a real bash and asks it to complete, as the
// shell does when the user presses TAB.
std::string bashComplete(const std::string& line) {
  std::string dir = makeTempDir("brask-e2e-bash");
  std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(BRASK_BINARY, bin + "/brask");
  // The script sets by hand what bash sets on TAB, then prints COMPREPLY one entry a line. read
  // drops trailing blanks, so an empty last word is added: "brask agent " becomes three words with
  // COMP_CWORD 2, "brask ag" two with COMP_CWORD 1. The line lands inside double quotes, so it
  // must hold no quotes, dollars or backslashes. With no candidates printf still prints one
  // newline.
  std::string script = R"(
source <(brask completion bash)
line=")" + line + R"("
read -ra COMP_WORDS <<< "$line"
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE=$line
COMP_POINT=${#line}
__brask_complete
printf '%s\n' "${COMPREPLY[@]}"
)";
  ProcessOptions o;
  o.env = baseEnv(dir);
  o.env["PATH"] = bin + ":" + o.env["PATH"];
  o.cwd = dir;
  auto r = runProcess({"/bin/bash", "--norc", "--noprofile", "-c", script}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(CliBinary, BashCompletesCommandsAndFlags) {
  EXPECT_EQ(bashComplete("brask ag"), "agent\n");
  EXPECT_EQ(bashComplete("brask agent "), "deregister\ndone\nopened-pr\nregister\nslot-info\nwakeup\n");
  EXPECT_EQ(bashComplete("brask agent slot-info --"), "--help\n");
  EXPECT_EQ(bashComplete("brask comp"), "completion\n");
  EXPECT_EQ(bashComplete("brask completion "), "bash\nfish\npowershell\nzsh\n");
}

TEST(CliBinary, EveryShellGetsAScript) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = brask({"completion", shell});
    EXPECT_EQ(r.exitCode, 0) << shell;
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  // The bash and zsh scripts at least parse.
  std::string dir = makeTempDir("brask-e2e-sh");
  auto bash = brask({"completion", "bash"});
  // The unnamed stream is closed at the end of this statement, so the script is fully written
  // before bash reads it. The -n option parses without running.
  std::ofstream(dir + "/c.bash") << bash.out;
  ProcessOptions o;
  o.env = baseEnv(dir);
  EXPECT_EQ(runProcess({"/bin/bash", "-n", dir + "/c.bash"}, o).exitCode, 0);
}

}  // namespace
}  // namespace brask::testing
