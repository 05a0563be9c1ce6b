// Both services' memory under hostile requests: what one client can make a
// service hold, and whether /healthz keeps answering meanwhile. Four cases,
// each against both services at once:
//
//   chunk-ext  chunked POSTs to /wakeup of one-byte chunks, each with a
//              4,000-byte chunk extension, up to a 51 KB body;
//   stalled    --stalled connections each declaring a 4 MiB body to /wakeup
//              and stalling one byte short of it for --hold seconds;
//   streams    --streams open thought streams (the listener's /thoughts, the
//              dispatcher's /slots/bench/thoughts relay) held --hold seconds;
//   pending    the listener's queue filled with 64 MiB of control bytes
//              (16 events of 4 MiB), then drained through GET /pending.
//
// A GET /healthz goes to each service every 20 ms throughout. Prints, per
// case and service, the peak resident memory (VmHWM, reset before the case),
// /healthz p50/p99/max and failures, and what the hostile clients got.
//
//   bench_hostile_memory [--streams 520] [--stalled 40] [--hold 3] [--brask PATH]

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using bench::Clock;
using bench::connectTo;
using bench::percentile;
using bench::readFor;
using bench::sendAll;
using namespace std::chrono_literals;

constexpr std::size_t kBody = std::size_t{4} << 20;

// The status of the first answer in `got`, or 0.
int statusOf(const std::string& got) {
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::atoi(got.substr(9, 3).c_str());
}

// Counts of answers by status ("413×4 503×2 none×1").
struct Tally {
  std::mutex mu;
  std::map<int, int> by;
  void add(int status) {
    std::lock_guard lock(mu);
    by[status]++;
  }
  std::string text() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto [status, n] : by)
      out +=
          fmt::format("{}{}x{}", out.empty() ? "" : " ", status == 0 ? std::string("none") : std::to_string(status), n);
    return out;
  }
};

void withSendTimeout(int fd) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void chunkExtensions(int port, Tally& t) {
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++)
    clients.emplace_back([&] {
      int fd = connectTo(port);
      if (fd < 0) return t.add(0);
      withSendTimeout(fd);
      std::string chunk = "1;" + std::string(4000, 'e') + "\r\na\r\n";
      std::string batch;
      for (int i = 0; i < 16; i++) batch += chunk;
      bool ok = sendAll(fd, "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
      const auto until = Clock::now() + 20s;
      for (int sent = 0; ok && sent < 51000 && Clock::now() < until; sent += 16) ok = sendAll(fd, batch);
      if (ok) sendAll(fd, "0\r\n\r\n");
      t.add(statusOf(readFor(fd, "\r\n\r\n", Clock::now() + 5s)));
      ::close(fd);
    });
  for (auto& c : clients) c.join();
}

void stalledBodies(int port, int count, int holdSeconds, Tally& t) {
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  std::vector<std::thread> clients;
  const std::string body(kBody - 1, '{');
  for (int i = 0; i < count; i++)
    clients.emplace_back([&, i] {
      int fd = connectTo(port);
      if (fd < 0) return;
      withSendTimeout(fd);
      fds[static_cast<std::size_t>(i)] = fd;
      if (sendAll(fd,
                  "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"))
        sendAll(fd, body);
    });
  for (auto& c : clients) c.join();
  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  // Those refused have their answer by now; the others are still waiting.
  for (int fd : fds) {
    t.add(fd < 0 ? -1 : statusOf(readFor(fd, "\r\n\r\n", Clock::now() + 10ms)));
    if (fd >= 0) ::close(fd);
  }
}

void streams(int port, const std::string& path, int count, int holdSeconds, Tally& t) {
  std::vector<int> fds;
  for (int i = 0; i < count; i++) {
    int fd = connectTo(port);
    if (fd < 0) {
      t.add(-1);
      continue;
    }
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    fds.push_back(fd);
  }
  for (int fd : fds) t.add(statusOf(readFor(fd, "\r\n\r\n", Clock::now() + 5s)));
  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  for (int fd : fds) ::close(fd);
}

// Fills the listener's queue with 64 MiB of control bytes and drains it;
// how many bytes the answer had.
void pendingDrain(int port, Tally& t, std::size_t& answerBytes) {
  int fd = connectTo(port);
  if (fd < 0) return t.add(-1);
  const std::string body(kBody, '\x01');
  const std::string head =
      "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  for (int i = 0; i < 16; i++) {
    if (!sendAll(fd, head) || !sendAll(fd, body)) break;
    t.add(statusOf(readFor(fd, "\r\n\r\n", Clock::now() + 10s)));
  }
  ::close(fd);
  fd = connectTo(port);
  if (fd < 0) return t.add(-1);
  sendAll(fd, "GET /pending HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  char buf[1 << 16];
  std::string first;
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (first.size() < 64) first.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 64)));
    answerBytes += static_cast<std::size_t>(n);
  }
  ::close(fd);
  t.add(statusOf(first));
}

struct Service {
  std::string name;
  pid_t pid;
  int port;
};

struct CaseResult {
  std::string name, service;
  long peakKiB = 0;
  std::vector<double> healthz;
  int failures = 0;
  std::string outcome;
};

}  // namespace

int main(int argc, char** argv) {
  int streamCount = 520, stalledCount = 40, hold = 3;
  std::string brask = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "brask").string();
  bench::parseOptions(argc, argv, {{"--streams", &streamCount}, {"--stalled", &stalledCount}, {"--hold", &hold}},
                      {{"--brask", &brask}}, "[--streams N] [--stalled N] [--hold SECONDS] [--brask PATH]");
  bench::raiseOpenFiles();
  const std::string dir = bench::makeTempDir("brask-hostile-memory");
  int status = 0;
  std::vector<pid_t> pids;
  std::atomic<bool> stopPeer{false};
  try {
    // The relay, and the slot: its /healthz names it, its /thoughts streams
    // a comment every half second for as long as the reader stays.
    httplib::Server peer;
    peer.new_task_queue = [] { return new httplib::ThreadPool(64); };
    peer.Post("/register", [](const httplib::Request&, httplib::Response&) {});
    peer.Delete("/register", [](const httplib::Request&, httplib::Response&) {});
    peer.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"slot\":\"bench\",\"status\":\"ok\"}\n", "application/json");
    });
    peer.Get("/thoughts", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(500ms);
        return !stopPeer && sink.write(": bench\n\n", 9);
      });
    });
    int peerPort = peer.bind_to_any_port("127.0.0.1");
    std::thread peerThread([&] { peer.listen_after_bind(); });
    bench::Services svc = bench::startServices(brask, dir, "http://127.0.0.1:" + std::to_string(peerPort));
    pids = {svc.dispatcher, svc.listener};
    const std::vector<Service> services = {{"dispatcher", svc.dispatcher, svc.dport},
                                           {"listener", svc.listener, svc.lport}};
    std::map<std::string, long> startKiB;
    for (const auto& s : services) startKiB[s.name] = bench::procStatus(s.pid, "VmRSS");

    using Run = std::function<std::string(const Service&)>;
    const std::vector<std::pair<std::string, Run>> cases = {
        {"chunk-ext",
         [](const Service& s) {
           Tally t;
           chunkExtensions(s.port, t);
           return t.text();
         }},
        {"stalled",
         [&](const Service& s) {
           Tally t;
           stalledBodies(s.port, stalledCount, hold, t);
           return t.text();
         }},
        {"streams",
         [&](const Service& s) {
           Tally t;
           streams(s.port, s.name == "listener" ? "/thoughts" : "/slots/bench/thoughts", streamCount, hold, t);
           return t.text();
         }},
        {"pending",
         [](const Service& s) {
           if (s.name != "listener") return std::string("(no /pending)");
           Tally t;
           std::size_t bytes = 0;
           pendingDrain(s.port, t, bytes);
           return fmt::format("{} answer {:.0f} MiB", t.text(), static_cast<double>(bytes) / (1 << 20));
         }},
    };

    std::vector<CaseResult> results;
    for (const auto& [name, run] : cases) {
      std::vector<CaseResult> now(services.size());
      std::atomic<bool> done{false};
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < services.size(); i++) {
        const Service& s = services[i];
        now[i].name = name;
        now[i].service = s.name;
        bench::resetPeak(s.pid);
        // The prober.
        threads.emplace_back([&, i, port = s.port] {
          while (!done) {
            double ms = bench::healthzMs(port);
            if (ms < 0)
              now[i].failures++;
            else
              now[i].healthz.push_back(ms);
            std::this_thread::sleep_for(20ms);
          }
        });
      }
      std::vector<std::thread> attackers;
      for (std::size_t i = 0; i < services.size(); i++)
        attackers.emplace_back([&, i] { now[i].outcome = run(services[i]); });
      for (auto& a : attackers) a.join();
      std::this_thread::sleep_for(500ms);
      done = true;
      for (auto& t : threads) t.join();
      for (std::size_t i = 0; i < services.size(); i++) {
        now[i].peakKiB = bench::procStatus(services[i].pid, "VmHWM");
        results.push_back(std::move(now[i]));
      }
    }

    fmt::print(
        "hostile memory: {} streams, {} stalled 4 MiB bodies, held {} s; VmRSS at start: dispatcher {:.1f} MB, "
        "listener {:.1f} MB\n",
        streamCount, stalledCount, hold, startKiB["dispatcher"] * 1024 / 1e6, startKiB["listener"] * 1024 / 1e6);
    fmt::print("{:<10} {:<11} {:>13} {:>24} {:>5}  {}\n", "case", "service", "peak RSS MB", "healthz p50/p99/max ms",
               "fail", "hostile clients got");
    for (const CaseResult& r : results) {
      fmt::print("{:<10} {:<11} {:>13.1f} {:>24} {:>5}  {}\n", r.name, r.service, r.peakKiB * 1024 / 1e6,
                 fmt::format("{:.2f}/{:.2f}/{:.2f}", percentile(r.healthz, 50), percentile(r.healthz, 99),
                             percentile(r.healthz, 100)),
                 r.failures, r.outcome);
      if (r.failures > 0 || r.peakKiB * 1024 >= 100'000'000 || percentile(r.healthz, 99) >= 10) status = 1;
    }
    if (status != 0) fmt::print("FAILED: a peak of 100 MB or more, a /healthz p99 of 10 ms or more, or a failure\n");
    stopPeer = true;
    bench::stopAll(pids, SIGTERM);
    peer.stop();
    peerThread.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hostile_memory: %s\n", e.what());
    status = 1;
  }
  bench::stopAll(pids, SIGKILL);
  if (status == 0) std::filesystem::remove_all(dir);
  return status;
}
