#include "core/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/fd.h"

extern char** environ;

namespace brask::process {

namespace {

// Go's names of the Linux signals, as its exec errors print them.
std::string signalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

Result<void> makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", "", errno));
  readEnd = UniqueFd(fds[0]);
  writeEnd = UniqueFd(fds[1]);
  return {};
}

// A copy of `fd` numbered 3 or above, so that redirecting 0, 1 and 2 in the
// child can never overwrite a source before it is used.
Result<UniqueFd> highCopy(int fd) {
  int c = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (c < 0) return fail(Error::fromErrno("dup", "", errno));
  return UniqueFd(c);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string pathOf(const ProcessOptions& opts) {
  if (opts.env) {
    std::string value;
    for (const std::string& e : *opts.env) {
      if (e.rfind("PATH=", 0) == 0) value = e.substr(5);  // the last one wins, as in the child
    }
    return value;
  }
  const char* p = ::getenv("PATH");
  return p ? p : "";
}

Result<std::string> lookPath(const std::string& file, const ProcessOptions& opts) {
  if (file.find('/') != std::string::npos) return file;
  const std::string path = pathOf(opts);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry is the working directory. Built by appending: GCC 12
    // gives a false -Wrestrict warning at -O2 for the plain concatenation.
    std::string candidate = dir.empty() ? std::string(1, '.') : std::move(dir);
    candidate.append(1, '/').append(file);
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail("exec: \"" + file + "\": executable file not found in $PATH", ErrorKind::process);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes `input` to the child and reads its captured streams until all are
// done. A child that stops reading its input early is not an error: the rest
// of the input is dropped, as Go's exec does on EPIPE.
void pump(UniqueFd& in, std::string_view input, UniqueFd& out, std::string& outBuf, UniqueFd& err,
          std::string& errBuf) {
  SigpipeShield shield;
  std::size_t written = 0;
  if (in.valid()) {
    if (input.empty()) {
      in.reset();
    } else {
      setNonBlocking(in.get());
    }
  }
  if (out.valid()) setNonBlocking(out.get());
  if (err.valid()) setNonBlocking(err.get());
  char buf[65536];
  while (in.valid() || out.valid() || err.valid()) {
    pollfd fds[3];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (in.valid()) fds[inIdx = n++] = {in.get(), POLLOUT, 0};
    if (out.valid()) fds[outIdx = n++] = {out.get(), POLLIN, 0};
    if (err.valid()) fds[errIdx = n++] = {err.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == input.size()) in.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        in.reset();  // EPIPE: the child does not want the rest
      }
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(outIdx, out, outBuf);
    drain(errIdx, err, errBuf);
  }
}

// What the child does between fork and exec, prepared in full beforehand:
// after a fork in a process with threads, the child may only make system
// calls, never allocate.
struct ChildPlan {
  pid_t parent;
  const char* dir;  // nullptr: stay
  int in;           // descriptor for 0; -1: /dev/null; 0: keep ours
  int out;          // for 1; -1: /dev/null
  int err;          // for 2; -1: /dev/null; 1: join standard output
  int fail;         // where a failure to start is reported
  const char* path;
  char** argv;
  char** envp;
};

struct ChildFailure {
  enum Stage : int { chdir = 1, exec = 2 } stage;
  int err;
};

[[noreturn]] void childFailed(const ChildPlan& p, ChildFailure::Stage stage, int err) {
  const ChildFailure why{stage, err};
  [[maybe_unused]] auto n = ::write(p.fail, &why, sizeof why);
  ::_exit(127);
}

void childStream(int from, int to, int nullFlags) {
  if (from == to) return;
  if (from < 0) {
    from = ::open("/dev/null", nullFlags | O_CLOEXEC);
    if (from < 0) return;
  }
  ::dup2(from, to);
}

[[noreturn]] void startChild(const ChildPlan& p) {
  // The child dies with us: a service stopped at any moment leaves no
  // helper of its own running. (Its children, such as a session started
  // through a shell, are not ours to end and live on.) The parent may have
  // gone before this took effect; then the child ends here.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != p.parent) ::_exit(127);
  if (p.dir != nullptr && ::chdir(p.dir) != 0) childFailed(p, ChildFailure::chdir, errno);
  if (p.in != 0) childStream(p.in, 0, O_RDONLY);
  childStream(p.out, 1, O_WRONLY);
  childStream(p.err, 2, O_WRONLY);
  // Nothing of ours beyond the three standard streams reaches the program,
  // even descriptors opened elsewhere without close-on-exec; the failure
  // pipe stays open until the exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < 32; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  childFailed(p, ChildFailure::exec, errno);
}

}  // namespace

Result<void> ProcessResult::status() const {
  if (exitCode == 0) return {};
  if (signal != 0) {
    return fail("signal: " + signalName(signal) + (coreDumped ? " (core dumped)" : ""), ErrorKind::process);
  }
  return fail("exit status " + std::to_string(exitCode), ErrorKind::process);
}

Result<ProcessResult> runProcess(const ProcessOptions& opts) {
  if (opts.argv.empty()) return fail("exec: no command", ErrorKind::process);
  if (opts.env) {
    for (const std::string& e : *opts.env) {
      if (e.find('\0') != std::string::npos) {
        return fail("exec: environment variable contains NUL", ErrorKind::process);
      }
    }
  }
  BRASK_TRY_ASSIGN(std::string path, lookPath(opts.argv[0], opts));
  for (const std::string& a : opts.argv) {
    if (a.find('\0') != std::string::npos) {
      return fail("fork/exec " + path, Error(errnoText(EINVAL), ErrorKind::process));
    }
  }

  UniqueFd inR, inW, outR, outW, errR, errW, passOut, passErr;
  if (opts.input) BRASK_TRY(makePipe(inR, inW));
  if (opts.out == Output::capture) BRASK_TRY(makePipe(outR, outW));
  if (opts.err == Output::capture) BRASK_TRY(makePipe(errR, errW));
  if (opts.out == Output::passThrough) {
    BRASK_TRY_ASSIGN(passOut, highCopy(opts.passOutFd));
  }
  if (opts.err == Output::passThrough) {
    BRASK_TRY_ASSIGN(passErr, highCopy(opts.passErrFd));
  }

  std::vector<char*> argv;
  for (const std::string& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  if (opts.env) {
    for (const std::string& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  // The child says on this pipe why it could not start; it closes unused at
  // a successful exec.
  UniqueFd failR, failW;
  BRASK_TRY(makePipe(failR, failW));
  const ChildPlan plan{
      .parent = ::getpid(),
      .dir = opts.dir.empty() ? nullptr : opts.dir.c_str(),
      .in = opts.input ? inR.get() : (opts.inheritInput ? 0 : -1),
      .out = opts.out == Output::capture       ? outW.get()
             : opts.out == Output::passThrough ? passOut.get()
                                               : -1,
      .err = opts.err == Output::capture       ? errW.get()
             : opts.err == Output::passThrough ? passErr.get()
             : opts.err == Output::toStdout    ? 1
                                               : -1,
      .fail = failW.get(),
      .path = path.c_str(),
      .argv = argv.data(),
      .envp = envArg,
  };
  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error::fromErrno("fork/exec", path, errno));
  if (pid == 0) startChild(plan);  // never returns
  failW.reset();
  ChildFailure why{};
  ssize_t got;
  do {
    got = ::read(failR.get(), &why, sizeof why);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof why)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (why.stage == ChildFailure::chdir) return fail(Error::fromErrno("chdir", opts.dir, why.err));
    return fail(Error::fromErrno("fork/exec", path, why.err));
  }

  // The child holds its own copies now; ours must go so that end-of-file
  // reaches the reading side.
  inR.reset();
  outW.reset();
  errW.reset();
  passOut.reset();
  passErr.reset();

  ProcessResult result;
  // Asked to stop, the program is killed; its pipes then close and the
  // pump ends. The callback is gone before the wait, so it never signals
  // a process number that was reaped and reused.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (opts.stop.stop_possible()) onStop.emplace(opts.stop, std::function<void()>([pid] { ::kill(pid, SIGKILL); }));
  pump(inW, opts.input ? std::string_view(*opts.input) : std::string_view(), outR, result.out, errR, result.err);

  onStop.reset();
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno("wait", "", errno));
  }
  if (WIFEXITED(st)) {
    result.exitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    result.exitCode = -1;
    result.signal = WTERMSIG(st);
    result.coreDumped = WCOREDUMP(st);
  }
  return result;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> mergeEnvironment(std::vector<std::string> base, const std::vector<std::string>& overrides) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::erase_if(base, [&](const std::string& entry) {
    for (const std::string& o : overrides) {
      if (nameOf(o) == nameOf(entry)) return true;
    }
    return false;
  });
  base.insert(base.end(), overrides.begin(), overrides.end());
  return base;
}

SigpipeShield::SigpipeShield() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
}

SigpipeShield::~SigpipeShield() {
  if (wasBlocked_) return;  // the caller blocks it and decides about pending ones
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec zero{0, 0};
  // A write to a reader-less pipe left SIGPIPE pending on this thread; take
  // it before unblocking, or it would be delivered with its default action.
  while (::sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace brask::process
