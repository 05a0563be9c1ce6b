// How long an event takes from the moment it is POSTed to the dispatcher's
// /wakeup until the slot's listener has the dispatch message, on loopback.
//
// Runs a real `brask dispatcher run` (the brask built beside this program,
// or --brask PATH) against a fake slot listener and a fake Forgejo served
// here, both on 127.0.0.1. The slot notes the time each dispatch arrives;
// the sender notes the time just before each POST; both read the same
// monotonic clock. Every event leads to a dispatch:
//   follow-up  the slot is busy with the issue, each event is delivered to
//              it as a follow-up (one POST to the slot);
//   assign     the slot is freed (/slot/free) before each event, which then
//              gets an identity check and a delivery (GET /healthz, POST).
// Events go one at a time, each after the answer to the previous one.
//
//   bench_dispatch_latency [--events N] [--warmup N] [--brask PATH]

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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

constexpr const char* kSlot = "bench-slot";

// Serves a fake peer on 127.0.0.1 at a free port on its own thread.
struct Peer {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  void start() {
    // Without it httplib's answer head and body wait for a delayed ACK; the
    // real peers (Go programs) never wait so.
    server.set_tcp_nodelay(true);
    // httplib closes a connection after 5 requests; the real peers (brask's
    // listener, Go's servers) keep it open, so the dispatcher reconnects
    // only when a peer has gone.
    server.set_keep_alive_max_count(100000);
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Peer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The slot listener: answers the identity check and times each dispatch,
// keyed by the sequence number carried in its intent ("bench <n>").
struct FakeSlot : Peer {
  std::mutex mu;
  std::map<long, Clock::time_point> received;

  FakeSlot() {
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("{\"slot\":\"") + kSlot + "\"}\n", "application/json");
    });
    server.Post("/wakeup", [this](const httplib::Request& req, httplib::Response&) {
      auto at = Clock::now();
      auto j = nlohmann::json::parse(req.body, nullptr, false);
      if (!j.is_object() || j.value("event", "") != "dispatch") return;
      std::string intent = j.value("intent", "");
      if (!intent.starts_with("bench ")) return;
      std::lock_guard lock(mu);
      received[std::stol(intent.substr(6))] = at;
    });
    start();
  }

  std::optional<Clock::time_point> take(long seq) {
    std::lock_guard lock(mu);
    auto it = received.find(seq);
    if (it == received.end()) return std::nullopt;
    auto at = it->second;
    received.erase(it);
    return at;
  }
};

// Forgejo, as far as acknowledgement comments go.
struct FakeForgejo : Peer {
  FakeForgejo() {
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content("{}", "application/json");
    });
    start();
  }
};

pid_t startDispatcher(const std::string& brask, int port, const std::string& slotURL, const std::string& forgejoURL,
                      const std::string& dir) {
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {brask,
                                   "dispatcher",
                                   "run",
                                   "--no-relay",
                                   "--self-url=" + self,
                                   "--port=" + std::to_string(port),
                                   std::string("--slot=") + kSlot + "=" + slotURL,
                                   "--forgejo-url=" + forgejoURL,
                                   "--forgejo-token=bench",
                                   "--state-file=" + dir + "/state.json"};
  return bench::spawnQuiet(std::move(args), dir, dir + "/dispatcher.log");
}

struct Stats {
  std::string mode;
  std::vector<double> us;  // one latency per event, microseconds
  int missing = 0;         // events the slot never received
};

std::string event(long issue, long seq) {
  nlohmann::json j = {{"event", "issue_comment"}, {"repo", "bench/repo"},
                      {"issue", issue},           {"title", "bench"},
                      {"user", "bench-user"},     {"comment", fmt::format("/claude bench {}", seq)}};
  return j.dump();
}

// Sends `count` events after `warmup` unmeasured ones.
Stats run(const std::string& mode, httplib::Client& c, FakeSlot& slot, int warmup, int count, long& seq) {
  Stats st{mode, {}, 0};
  const bool assign = mode == "assign";
  const long followIssue = 1;
  if (!assign) {
    // Free the slot from whatever came before, then make it hold the issue.
    c.Post("/slot/free", std::string("{\"slot\":\"") + kSlot + "\"}", "application/json");
    c.Post("/wakeup", event(followIssue, seq), "application/json");
    slot.take(seq++);
  }
  for (int i = 0; i < warmup + count; i++) {
    long n = seq++;
    if (assign) {
      auto f = c.Post("/slot/free", std::string("{\"slot\":\"") + kSlot + "\"}", "application/json");
      if (!f || f->status != 200) throw std::runtime_error("POST /slot/free failed");
    }
    auto t0 = Clock::now();
    auto r = c.Post("/wakeup", event(assign ? 1000 + n : followIssue, n), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("POST /wakeup failed");
    auto at = slot.take(n);
    if (i < warmup) continue;
    if (!at) {
      st.missing++;
      continue;
    }
    st.us.push_back(std::chrono::duration<double, std::micro>(*at - t0).count());
  }
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 2000;
  int warmup = 100;
  std::string brask = bench::braskBeside();
  bench::parseOptions(argc, argv, {{"--events", &events}, {"--warmup", &warmup}}, {{"--brask", &brask}},
                      "[--events N] [--warmup N] [--brask PATH]");

  const std::string dir = bench::tempDir();
  int status = 0;
  pid_t pid = -1;
  try {
    FakeSlot slot;
    FakeForgejo forgejo;
    int port = freePort();
    pid = startDispatcher(brask, port, slot.url(), forgejo.url(), dir);

    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);  // as the relay (a Go program) sends
    c.set_read_timeout(30, 0);
    if (!bench::waitHealthy(c))
      throw std::runtime_error("the dispatcher did not come up; see " + dir + "/dispatcher.log");

    long seq = 0;
    std::vector<Stats> all;
    for (const char* mode : {"follow-up", "assign"}) all.push_back(run(mode, c, slot, warmup, events, seq));

    fmt::print("dispatch latency: POST /wakeup -> slot receives the dispatch (loopback, microseconds)\n");
    fmt::print("{:<10} {:>7} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8}\n", "mode", "events", "p50", "p90", "p99", "max",
               "mean", "missing");
    for (const Stats& s : all) {
      double mean = 0;
      for (double v : s.us) mean += v;
      if (!s.us.empty()) mean /= static_cast<double>(s.us.size());
      fmt::print("{:<10} {:>7} {:>8.0f} {:>8.0f} {:>8.0f} {:>8.0f} {:>8.0f} {:>8}\n", s.mode, s.us.size(),
                 percentile(s.us, 50), percentile(s.us, 90), percentile(s.us, 99), percentile(s.us, 100), mean,
                 s.missing);
      if (s.missing > 0) status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch_latency: %s\n", e.what());
    status = 1;
  }
  bench::stopChild(pid);
  if (status == 0) std::filesystem::remove_all(dir);
  return status;
}
