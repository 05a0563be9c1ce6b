// How a dispatcher fares when most of its slots' hosts went away: seven
// slots whose listeners take connections and never answer, one healthy slot
// named last. For each request: the time from the POST to the dispatcher's
// /wakeup until the healthy slot has the dispatch message; and, while the
// requests run, how long /healthz and /slots take to answer, asked every
// 5 ms by a poller of their own.
//
// Runs a real `brask dispatcher run` (the brask built beside this program,
// or --brask PATH), with its own 5-second client time-out. Requests go one
// at a time; the healthy slot is freed (/slot/free) before each.
//
//   bench_hung_slots [--requests N] [--hung N] [--brask PATH]

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using bench::freePort;
using bench::percentile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A listener that lets the kernel take connections into its backlog and
// never accepts them: every request to it waits for the client's time-out.
struct HungSlot {
  int fd = -1;
  int port = 0;
  HungSlot() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(a.sin_port);
  }
  ~HungSlot() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The healthy slot: answers its identity check, notes when each dispatch
// arrives.
struct HealthySlot {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  long lastIssue = 0;
  Clock::time_point lastAt;

  explicit HealthySlot(const std::string& name) {
    server.Get("/healthz", [name](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"slot\":\"" + name + "\"}\n", "application/json");
    });
    server.Post("/wakeup", [this](const httplib::Request& req, httplib::Response&) {
      auto at = Clock::now();
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      if (!j.is_object() || j.value("event", "") != "dispatch") return;
      std::lock_guard lock(mu);
      lastIssue = j.value("issue", 0L);
      lastAt = at;
    });
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) {  // Forgejo's comments
      res.status = 201;
      res.set_content("{}", "application/json");
    });
    server.set_tcp_nodelay(true);
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HealthySlot() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  bool got(long issue, Clock::time_point& at) {
    std::lock_guard lock(mu);
    if (lastIssue != issue) return false;
    at = lastAt;
    return true;
  }
};

// Asks `path` every 5 ms until stopped, noting each answer's time.
struct Poller {
  std::atomic<bool> stop{false};
  std::vector<double> ms;
  int failed = 0;
  std::thread thread;
  Poller(int port, std::string path) {
    thread = std::thread([this, port, path] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_read_timeout(120, 0);
      while (!stop) {
        auto t0 = Clock::now();
        auto r = c.Get(path);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r || r->status != 200) failed++;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void finish() {
    stop = true;
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int requests = 3;
  int hung = 7;
  std::string brask = bench::braskBeside();
  bench::parseOptions(argc, argv, {{"--requests", &requests}, {"--hung", &hung}}, {{"--brask", &brask}},
                      "[--requests N] [--hung N] [--brask PATH]");

  const std::string dir = bench::tempDir();
  int status = 0;
  pid_t pid = -1;
  try {
    std::vector<std::unique_ptr<HungSlot>> hungSlots;
    for (int i = 0; i < hung; i++) hungSlots.push_back(std::make_unique<HungSlot>());
    HealthySlot healthy("z-healthy");
    const int port = freePort();
    std::vector<std::string> args = {brask,
                                     "dispatcher",
                                     "run",
                                     "--no-relay",
                                     "--self-url=http://127.0.0.1:" + std::to_string(port),
                                     "--port=" + std::to_string(port),
                                     "--forgejo-url=" + healthy.url(),
                                     "--forgejo-token=bench",
                                     "--state-file=" + dir + "/state.json"};
    for (int i = 0; i < hung; i++) args.push_back(fmt::format("--slot=hung-{}={}", i + 1, hungSlots[i]->url()));
    args.push_back("--slot=z-healthy=" + healthy.url());
    pid = bench::spawnQuiet(std::move(args), dir, dir + "/dispatcher.log");

    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_read_timeout(300, 0);
    if (!bench::waitHealthy(c))
      throw std::runtime_error("the dispatcher did not come up; see " + dir + "/dispatcher.log");
    // The start-up drain has nothing to do; let it end.
    std::this_thread::sleep_for(200ms);

    Poller health(port, "/healthz");
    Poller slots(port, "/slots");
    std::vector<double> latency;
    int missing = 0;
    for (int i = 0; i < requests; i++) {
      auto f = c.Post("/slot/free", R"({"slot":"z-healthy"})", "application/json");
      if (!f || f->status != 200) throw std::runtime_error("POST /slot/free failed");
      const long issue = 1000 + i;
      nlohmann::json ev = {{"event", "issue_comment"},
                           {"repo", "bench/repo"},
                           {"issue", issue},
                           {"user", "bench-user"},
                           {"comment", "/claude go"}};
      auto t0 = Clock::now();
      auto r = c.Post("/wakeup", ev.dump(), "application/json");
      if (!r || r->status != 200) throw std::runtime_error("POST /wakeup failed");
      Clock::time_point at;
      if (!healthy.got(issue, at)) {
        missing++;
        continue;
      }
      latency.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    }
    health.finish();
    slots.finish();

    fmt::print("hung slots: {} hung, 1 healthy named last; {} requests one at a time\n", hung, requests);
    fmt::print("request -> healthy slot (ms):");
    for (double v : latency) fmt::print(" {:.0f}", v);
    fmt::print("{}\n", missing > 0 ? fmt::format(" ({} never reached it)", missing) : "");
    for (auto* p : {&health, &slots}) {
      const char* name = p == &health ? "/healthz" : "/slots";
      fmt::print("{:<9} while they hang: {} asked, p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms, {} failed\n", name,
                 p->ms.size(), percentile(p->ms, 50), percentile(p->ms, 99), percentile(p->ms, 100), p->failed);
    }
    if (missing > 0) status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hung_slots: %s\n", e.what());
    status = 1;
  }
  bench::stopChild(pid);
  if (status == 0) std::filesystem::remove_all(dir);
  return status;
}
