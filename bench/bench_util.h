// Helpers the benchmark programs share: free ports, starting brask quietly
// (and both services at once), raw connections, /healthz timings, peak
// memory, percentiles and "--name value" options.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot find a free port");
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Starts `args` with HOME=`home`, a plain PATH and the sanitizers' options
// if set, standard error into `logPath` and standard output discarded.
inline pid_t spawnQuiet(std::vector<std::string> args, const std::string& home, const std::string& logPath) {
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  // A sanitizer build measured as it runs: its options pass through.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `until` holds `text` or the peer closed; what arrived.
inline std::string readFor(int fd, std::string_view text, Clock::time_point until, bool* closed = nullptr) {
  std::string got;
  char buf[8192];
  while (text.empty() || got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One GET /healthz on a fresh connection: the time to the whole answer, or
// a negative value when it failed.
inline double healthzMs(int port) {
  auto t0 = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) return -1;
  bool ok = sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string got = ok ? readFor(fd, "", t0 + std::chrono::seconds(10), &closed) : "";
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 200 ")) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline void waitUp(int port, const std::string& log) {
  for (int i = 0; i < 500; i++) {
    if (healthzMs(port) >= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("service on port " + std::to_string(port) + " did not come up; see " + log);
}

// A real `brask dispatcher run` (no relay, one slot `bench` at `peerURL`, no
// state file) and a real `brask agent wakeup --all` for slot `bench` (the
// relay at `peerURL`, the WAKEUP log in `dir`), both on 127.0.0.1 and up.
struct Services {
  pid_t dispatcher = 0, listener = 0;
  int dport = 0, lport = 0;
};

inline Services startServices(const std::string& brask, const std::string& dir, const std::string& peerURL) {
  Services s;
  s.dport = freePort();
  s.lport = freePort();
  s.dispatcher = spawnQuiet(
      {brask, "dispatcher", "run", "--no-relay", "--self-url=http://127.0.0.1:" + std::to_string(s.dport),
       "--port=" + std::to_string(s.dport), "--slot=bench=" + peerURL, "--forgejo-token=bench", "--state-file="},
      dir, dir + "/dispatcher.log");
  s.listener = spawnQuiet(
      {brask, "agent", "wakeup", "--all", "--slot", "bench", "--port", std::to_string(s.lport), "--relay", peerURL,
       "--url", "http://127.0.0.1:" + std::to_string(s.lport) + "/wakeup", "--log-file", dir + "/wakeup.log"},
      dir, dir + "/listener.log");
  waitUp(s.dport, dir + "/dispatcher.log");
  waitUp(s.lport, dir + "/listener.log");
  return s;
}

// A figure from /proc/PID/status ("Threads", "VmRSS" and "VmHWM" in KiB);
// 0 when absent.
inline long procStatus(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stol(line.substr(name.size() + 1));
  return 0;
}

// Starts a new peak: VmHWM reads as VmRSS from now on.
inline void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n"; }

// Sends `sig` to each of `pids`, waits for them and forgets them.
inline void stopAll(std::vector<pid_t>& pids, int sig) {
  for (pid_t p : pids) ::kill(p, sig);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  pids.clear();
}

// Lifts the soft limit on open files to the hard one: a bench holds many
// connections itself.
inline void raiseOpenFiles() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A new directory /tmp/<prefix>-XXXXXX.
inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  return tmpl;
}

// The brask built beside this program.
inline std::string braskBeside() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "brask";
}

// A new directory under /tmp for one run; exits with status 1 when none
// can be made.
inline std::string tempDir() {
  char tmpl[] = "/tmp/brask-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// Asks GET /healthz of `c` (an httplib::Client) every 10 ms, for up to
// 10 s; true once it answers 200.
template <class Client>
bool waitHealthy(Client& c) {
  for (int i = 0; i < 1000; i++) {
    auto r = c.Get("/healthz");
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ends a program started here: SIGTERM, then its exit.
inline void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
}

// The p-th percentile (0 to 100) of `v`, nearest rank; 0 when empty.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Reads "--name value" options into the integers and texts given by name;
// anything else prints the usage line and exits with status 2.
inline void parseOptions(int argc, char** argv, const std::map<std::string, int*>& ints,
                         const std::map<std::string, std::string*>& texts, const char* usage) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool known = ints.contains(a) || texts.contains(a);
    if (!known || i + 1 >= argc) {
      std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
      std::exit(2);
    }
    std::string v = argv[++i];
    if (auto it = ints.find(a); it != ints.end())
      *it->second = std::stoi(v);
    else
      *texts.at(a) = v;
  }
}

}  // namespace bench
