/*
 * Starts child processes and collects their output, in two ways. runProcess feeds and drains pipes
 * in one poll loop and returns when the child is done, while BackgroundProcess sends output to
 * files, so the child can run on while a test looks at what it has written so far. Both prepare
 * their argument vectors before forking and use execve, so a child gets exactly the environment it
 * is given and the program must be named by a path. The remaining helpers provide ports,
 * environments and temporary folders, the last removed at exit.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace brask::testing {

namespace {
// argv and envp as execve wants them, kept alive with their strings.
struct ExecVectors {
  ExecVectors(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : argStrings(argv) {
    // All strings are in place before the first pointer is taken, because growing the vector could
    // move them. A copy of this struct would still point into the strings of the one it was copied
    // from.
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argStrings) args.push_back(s.data());
    args.push_back(nullptr);
  }
  std::vector<std::string> argStrings, envStrings;
  std::vector<char*> args, envp;
};
}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ProcessResult res;
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec drops the original pipe ends in the child, while the copies dup2 makes stay
  // open. Otherwise the child would hold the write end of its own standard input and never see its
  // end.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return res;
  ExecVectors vec(argv, opts.env);
  auto& args = vec.args;
  auto& envp = vec.envp;

  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    // _exit skips the atexit handlers inherited from the test process, which would otherwise
    // delete its temporary folders from the child. 127 means the program could not be executed,
    // 126 that the working directory could not be entered.
    _exit(127);
  }
  close(inPipe[0]);
  // While the parent held these write ends, reading the child's output would never reach its end.
  close(outPipe[1]);
  close(errPipe[1]);
  // A child may exit without reading all its input. The write then fails with an error the loop
  // handles, where the signal would end the whole test process. The setting stays in force after
  // the call.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  if (opts.input.empty()) {
    close(inPipe[1]);
    inPipe[1] = -1;
  } else {
    // A blocking write of a large input could wait on a child that is itself waiting for its
    // output to be read. Non-blocking, it takes what fits and the loop goes on draining.
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; outIdx = n++; }
    if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; errIdx = n++; }
    if (inPipe[1] >= 0) { fds[n] = {inPipe[1], POLLOUT, 0}; inIdx = n++; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A poll that times out comes back here with no events, and the child is killed. The reaping
    // below then records SIGKILL as its signal and leaves exitCode at its initial value.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      // A hangup can arrive with data still in the pipe, so it leads to a read as well; only a
      // read of 0 bytes or a real error marks the stream as closed.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) into.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || errno != EINTR) open = false;
    };
    drain(outIdx, outPipe[0], res.out, outOpen);
    drain(errIdx, errPipe[0], res.err, errOpen);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inPipe[1], opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Closing after the last byte is what tells the child its input has ended.
      if (w < 0 || written == opts.input.size()) {
        close(inPipe[1]);
        inPipe[1] = -1;
      }
    }
  }
  if (inPipe[1] >= 0) close(inPipe[1]);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  std::string dir = makeTempDir("brask-bg");
  outPath_ = dir + "/stdout";
  errPath_ = dir + "/stderr";
  ExecVectors vec(argv, opts.env);
  auto& args = vec.args;
  auto& envp = vec.envp;
  int outFd = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives both fork and exec, so signals blocked in the calling thread would
    // otherwise stay blocked in the child and signal() would have no visible effect.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(outFd);
  close(errFd);
  close(nullFd);
}

BackgroundProcess::~BackgroundProcess() {
  // After a failed fork pid_ is -1, and kill with -1 addresses every process it may signal.
  // Waiting after the kill leaves no zombie behind.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string BackgroundProcess::out() const { return slurp(outPath_); }
std::string BackgroundProcess::err() const { return slurp(errPath_); }

static bool waitForText(const BackgroundProcess& p, bool useErr, const std::string& text, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if ((useErr ? p.err() : p.out()).find(text) != std::string::npos) return true;
    if (kill(p.pid(), 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text written after the loop's latest read. With seconds at 0 it is the
  // only look.
  return (useErr ? p.err() : p.out()).find(text) != std::string::npos;
}

bool BackgroundProcess::waitForErr(const std::string& text, int seconds) const {
  return waitForText(*this, true, text, seconds);
}
bool BackgroundProcess::waitForOut(const std::string& text, int seconds) const {
  return waitForText(*this, false, text, seconds);
}

void BackgroundProcess::signal(int sig) const { kill(pid_, sig); }

bool BackgroundProcess::running() {
  // Once reaped, the process id may belong to another process, so it is not waited for again and
  // the stored result stands.
  if (reaped_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return false;
  }
  return true;
}

ProcessResult BackgroundProcess::wait(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Still running at the deadline: the child is killed and reported with exit code -1 and SIGKILL.
  if (running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    result_.exitCode = -1;
    result_.signal = SIGKILL;
  }
  // Read after the child has ended, so everything it wrote is included. A second call gives the
  // same status and reads the files again.
  result_.out = out();
  result_.err = err();
  return result_;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which getsockname then reads back. Closing the
  // socket gives the port up again, so a caller should be ready for it to be taken.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Nothing else of the test process's environment is copied, so a child started with this map does
// not depend on the settings of whoever runs the tests.
std::map<std::string, std::string> baseEnv(const std::string& home) {
  std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home}};
  // Sanitizer settings pass through so children report the same way.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(k)) env[k] = v;
  return env;
}

std::string makeTempDir(const std::string& prefix) {
  static std::mutex mu;
  static std::vector<std::string> made;
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer. On
  // failure the result is "".
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  std::string dir(buf.data());
  std::lock_guard<std::mutex> lock(mu);
  // One handler serves all folders and is registered with the first. The vector already exists by
  // then, so at exit the handler runs before the vector is destroyed.
  if (made.empty())
    std::atexit([] {
      for (auto& d : made) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
  made.push_back(dir);
  return dir;
}

}  // namespace brask::testing
