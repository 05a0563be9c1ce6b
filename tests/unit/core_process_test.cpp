#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace brask::process {
namespace {

ProcessResult mustRun(const ProcessOptions& opts) {
  auto r = runProcess(opts);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : ProcessResult{};
}

ProcessOptions shell(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

std::string statusText(const ProcessResult& r) {
  auto st = r.status();
  return st ? "ok" : st.error().message();
}

TEST(CoreProcessTest, CapturesOutputsAndReportsTheEnd) {
  struct Case {
    const char* name;
    std::string script;
    Output err;
    std::string out, errText, status;
  };
  const Case cases[] = {
      {"separate streams", "echo out; echo err >&2", Output::capture, "out\n", "err\n", "ok"},
      {"combined", "echo out; echo err >&2; echo out2", Output::toStdout, "out\nerr\nout2\n", "", "ok"},
      {"discarded error", "echo out; echo err >&2", Output::discard, "out\n", "", "ok"},
      {"exit status", "echo partial; exit 3", Output::capture, "partial\n", "", "exit status 3"},
      {"killed", "kill -KILL $$", Output::capture, "", "", "signal: killed"},
      {"terminated", "kill -TERM $$", Output::capture, "", "", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o = shell(c.script);
    o.err = c.err;
    ProcessResult r = mustRun(o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.errText);
    EXPECT_EQ(statusText(r), c.status);
    EXPECT_EQ(r.success(), c.status == "ok");
  }
}

TEST(CoreProcessTest, LargeInputAndOutputDoNotDeadlock) {
  ProcessOptions o;
  o.argv = {"cat"};
  o.input = std::string(3 << 20, 'a');
  ProcessResult r = mustRun(o);
  EXPECT_EQ(r.out.size(), o.input->size());
  EXPECT_EQ(statusText(r), "ok");
}

TEST(CoreProcessTest, ChildThatIgnoresItsInputDoesNotRaiseSigpipe) {
  ProcessOptions o = shell("exec 0<&-; echo done");
  o.input = std::string(1 << 20, 'a');
  ProcessResult r = mustRun(o);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(statusText(r), "ok");

  // Without input the child reads /dev/null.
  ProcessResult empty = mustRun(shell("wc -c"));
  EXPECT_EQ(empty.out, "0\n");
}

TEST(CoreProcessTest, EnvironmentDirectoryAndPathLookup) {
  ProcessOptions o;
  o.argv = {"env"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "A=1 2"};
  EXPECT_EQ(mustRun(o).out, "PATH=/usr/bin:/bin\nA=1 2\n");

  ProcessOptions d = shell("pwd");
  d.dir = "/usr";
  EXPECT_EQ(mustRun(d).out, "/usr\n");

  EXPECT_EQ(mergeEnvironment({"A=1", "B=2", "A=3", "C"}, {"A=x", "D="}),
            (std::vector<std::string>{"B=2", "C", "A=x", "D="}));
}

TEST(CoreProcessTest, StartFailures) {
  struct Case {
    const char* name;
    ProcessOptions opts;
    std::string want;
  };
  ProcessOptions missing;
  missing.argv = {"brask-no-such-program"};
  ProcessOptions absent;
  absent.argv = {"/nonexistent/prog"};
  ProcessOptions nul = shell("true");
  nul.env = std::vector<std::string>{std::string("A=x\0y", 5)};
  ProcessOptions badDir = shell("true");
  badDir.dir = "/nonexistent-dir";
  const Case cases[] = {
      {"not in PATH", missing, "exec: \"brask-no-such-program\": executable file not found in $PATH"},
      {"no such file", absent, "fork/exec /nonexistent/prog: no such file or directory"},
      {"NUL in environment", nul, "exec: environment variable contains NUL"},
      {"no such directory", badDir, "chdir /nonexistent-dir: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runProcess(c.opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(CoreProcessTest, ChildStartsCleanOfOurSignalMaskAndDescriptors) {
  // The services block SIGTERM in every thread; a child must not inherit that.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);

  ProcessResult mask = mustRun(shell("grep SigBlk /proc/self/status"));
  EXPECT_EQ(mask.out, "SigBlk:\t0000000000000000\n");
  ProcessResult fds =
      mustRun(shell("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked || echo clean"));
  EXPECT_EQ(fds.out, "clean\n");

  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(CoreProcessTest, PassesOutputThroughToADescriptor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ProcessOptions o = shell("echo out; echo err >&2");
  o.out = Output::passThrough;
  o.err = Output::passThrough;
  o.passOutFd = p[1];
  o.passErrFd = p[1];
  ProcessResult r = mustRun(o);
  ::close(p[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(got, "out\nerr\n");
  EXPECT_EQ(r.out, "");
}

TEST(CoreProcessTest, SigpipeShieldTurnsABrokenPipeIntoEPIPE) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ssize_t w;
  int err;
  {
    SigpipeShield shield;
    w = ::write(p[1], "x", 1);
    err = errno;
  }
  ::close(p[1]);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(err, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// A stop asked for while the program runs kills it at once; nothing is left.
TEST(CoreProcessTest, StopKillsTheRunningProgram) {
  std::stop_source stop;
  ProcessOptions o = shell("echo started; exec sleep 30");
  o.stop = stop.get_token();
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = mustRun(o);
  asker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(statusText(r), "signal: killed");
  // Asked before the start, it never runs long either.
  r = mustRun(o);
  EXPECT_EQ(statusText(r), "signal: killed");
}

}  // namespace
}  // namespace brask::process
