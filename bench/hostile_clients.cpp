// Both services under hostile and broken clients: thousands of idle
// keep-alive connections and slow-header senders (one byte a second), while
// /healthz is asked again and again; then oversized bodies and malformed
// request lines. Prints /healthz latency without and with the load, the
// service's threads and resident memory before, at the peak and after, how
// many idle connections it still holds, and how long slow senders lasted.
//
// Runs a real `brask dispatcher run` (no relay, one slot that is never
// called, no state file) and a real `brask agent wakeup --all` (a relay
// served here that accepts the registration), both on 127.0.0.1.
//
//   bench_hostile_clients [--idle 2000] [--slow 50] [--seconds 20] [--brask PATH]

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using bench::Clock;
using bench::connectTo;
using bench::healthzMs;
using bench::percentile;
using bench::readFor;
using bench::sendAll;
using bench::waitUp;
using namespace std::chrono_literals;

// True when the service has closed `fd` (what it sent before is dropped).
bool peerClosed(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

struct ProcStats {
  long threads = 0;
  long rssKiB = 0;
};

ProcStats procStats(pid_t pid) { return {bench::procStatus(pid, "Threads"), bench::procStatus(pid, "VmRSS")}; }

struct Result {
  std::string name;
  std::vector<double> base, loaded;
  int healthzFailures = 0;
  ProcStats before, peak, after;
  int idleOpened = 0, idleOpenAtEnd = 0;
  int slowCut = 0;
  double slowLivedMedian = 0;
  int oversized413 = 0, oversizedTries = 0;
  double oversizedMaxMs = 0;
  int garbageOne400 = 0, garbageTries = 0;
};

Result hammer(const std::string& name, pid_t pid, int port, int idleCount, int slowCount, int seconds) {
  Result r;
  r.name = name;
  r.before = procStats(pid);
  for (int i = 0; i < 200; i++) {
    double ms = healthzMs(port);
    if (ms < 0)
      r.healthzFailures++;
    else
      r.base.push_back(ms);
  }

  // Idle keep-alive connections: one request each, then silence.
  std::vector<int> idle;
  for (int i = 0; i < idleCount; i++) {
    int fd = connectTo(port);
    if (fd < 0) continue;
    sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    idle.push_back(fd);
  }
  for (int fd : idle) readFor(fd, "\r\n\r\n", Clock::now() + 5s);
  r.idleOpened = static_cast<int>(idle.size());

  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<double> lived;
  ProcStats peak = r.before;
  std::thread sampler([&] {
    while (!done) {
      ProcStats s = procStats(pid);
      {
        std::lock_guard lock(mu);
        peak.threads = std::max(peak.threads, s.threads);
        peak.rssKiB = std::max(peak.rssKiB, s.rssKiB);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // Slow senders: one byte a second of a head that never ends; a sender the
  // service closed starts over on a new connection.
  std::thread slow([&] {
    struct Sender {
      int fd;
      Clock::time_point since;
    };
    std::vector<Sender> senders;
    for (int i = 0; i < slowCount; i++) senders.push_back({connectTo(port), Clock::now()});
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::size_t step = 0;
    while (!done) {
      for (auto& s : senders) {
        char c = step < head.size() ? head[step] : 'a';
        if (s.fd >= 0 && sendAll(s.fd, std::string_view(&c, 1)) && !peerClosed(s.fd)) continue;
        if (s.fd >= 0) {
          ::close(s.fd);
          std::lock_guard lock(mu);
          lived.push_back(std::chrono::duration<double>(Clock::now() - s.since).count());
        }
        s = {connectTo(port), Clock::now()};
      }
      step++;
      for (int i = 0; i < 10 && !done; i++) std::this_thread::sleep_for(100ms);
    }
    for (auto& s : senders)
      if (s.fd >= 0) ::close(s.fd);
  });

  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    double ms = healthzMs(port);
    if (ms < 0)
      r.healthzFailures++;
    else
      r.loaded.push_back(ms);
    std::this_thread::sleep_for(20ms);
  }

  // Oversized bodies: refused at once, before the body comes.
  for (int i = 0; i < 10; i++) {
    r.oversizedTries++;
    auto t0 = Clock::now();
    int fd = connectTo(port);
    if (fd < 0) continue;
    sendAll(fd,
            "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 1073741824\r\n\r\n{\"event\":");
    bool closed = false;
    std::string got = readFor(fd, "", t0 + 10s, &closed);
    ::close(fd);
    if (got.starts_with("HTTP/1.1 413 ") && closed) r.oversized413++;
    r.oversizedMaxMs = std::max(r.oversizedMaxMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // A malformed request line: one 400, then the connection is closed.
  for (int i = 0; i < 10; i++) {
    r.garbageTries++;
    int fd = connectTo(port);
    if (fd < 0) continue;
    sendAll(fd, "GARBAGE\r\n\r\nGET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bool closed = false;
    std::string got = readFor(fd, "", Clock::now() + 10s, &closed);
    ::close(fd);
    std::size_t answers = 0;
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) answers++;
    if (got.starts_with("HTTP/1.1 400 ") && answers == 1 && closed) r.garbageOne400++;
  }

  done = true;
  slow.join();
  sampler.join();
  for (int fd : idle) {
    if (!peerClosed(fd)) r.idleOpenAtEnd++;
    ::close(fd);
  }
  {
    std::lock_guard lock(mu);
    r.peak = peak;
    r.slowCut = static_cast<int>(lived.size());
    r.slowLivedMedian = percentile(lived, 50);
  }
  std::this_thread::sleep_for(3s);
  r.after = procStats(pid);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int idleCount = 2000, slowCount = 50, seconds = 20;
  std::string brask = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "brask").string();
  bench::parseOptions(argc, argv, {{"--idle", &idleCount}, {"--slow", &slowCount}, {"--seconds", &seconds}},
                      {{"--brask", &brask}}, "[--idle N] [--slow N] [--seconds N] [--brask PATH]");
  // This program holds every idle connection itself.
  bench::raiseOpenFiles();
  const std::string dir = bench::makeTempDir("brask-hostile");
  int status = 0;
  std::vector<pid_t> pids;
  try {
    // The relay the listener registers with, and a slot for the dispatcher.
    httplib::Server peer;
    peer.Post("/register", [](const httplib::Request&, httplib::Response&) {});
    peer.Delete("/register", [](const httplib::Request&, httplib::Response&) {});
    peer.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"slot\":\"bench\"}\n", "application/json");
    });
    int peerPort = peer.bind_to_any_port("127.0.0.1");
    std::thread peerThread([&] { peer.listen_after_bind(); });
    const std::string peerURL = "http://127.0.0.1:" + std::to_string(peerPort);

    bench::Services svc = bench::startServices(brask, dir, peerURL);
    pids = {svc.dispatcher, svc.listener};
    const int dport = svc.dport, lport = svc.lport;

    std::vector<Result> results;
    results.push_back(hammer("dispatcher", pids[0], dport, idleCount, slowCount, seconds));
    results.push_back(hammer("listener", pids[1], lport, idleCount, slowCount, seconds));

    fmt::print("hostile clients: {} idle keep-alive connections, {} slow-header senders (1 byte/s), {} s\n", idleCount,
               slowCount, seconds);
    fmt::print("{:<11} {:>22} {:>22} {:>5} {:>15} {:>21} {:>9} {:>13} {:>7} {:>7}\n", "service",
               "healthz p50/p99/max ms", "under load p50/p99/max", "fail", "threads b/pk/a", "RSS MiB b/pk/a",
               "idle kept", "slow cut (s)", "413s", "400s");
    for (const Result& r : results) {
      fmt::print(
          "{:<11} {:>22} {:>22} {:>5} {:>15} {:>21} {:>9} {:>13} {:>7} {:>7}\n", r.name,
          fmt::format("{:.2f}/{:.2f}/{:.2f}", percentile(r.base, 50), percentile(r.base, 99), percentile(r.base, 100)),
          fmt::format("{:.2f}/{:.2f}/{:.2f}", percentile(r.loaded, 50), percentile(r.loaded, 99),
                      percentile(r.loaded, 100)),
          r.healthzFailures, fmt::format("{}/{}/{}", r.before.threads, r.peak.threads, r.after.threads),
          fmt::format("{:.1f}/{:.1f}/{:.1f}", r.before.rssKiB / 1024.0, r.peak.rssKiB / 1024.0,
                      r.after.rssKiB / 1024.0),
          fmt::format("{}/{}", r.idleOpenAtEnd, r.idleOpened), fmt::format("{} ({:.1f})", r.slowCut, r.slowLivedMedian),
          fmt::format("{}/{}", r.oversized413, r.oversizedTries),
          fmt::format("{}/{}", r.garbageOne400, r.garbageTries));
      if (r.healthzFailures > 0 || percentile(r.loaded, 99) >= 50 || r.oversized413 != r.oversizedTries ||
          r.garbageOne400 != r.garbageTries)
        status = 1;
    }
    if (status != 0) fmt::print("FAILED: a /healthz failure, p99 of 50 ms or more, or a refusal not as expected\n");
    bench::stopAll(pids, SIGTERM);
    peer.stop();
    peerThread.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hostile_clients: %s\n", e.what());
    status = 1;
  }
  bench::stopAll(pids, SIGKILL);
  if (status == 0) std::filesystem::remove_all(dir);
  return status;
}
