// The whole loop with real processes: one `brask dispatcher run`, two
// `brask agent wakeup` listeners (brask-slot-1 and brask-slot-2) whose
// sessions read event pipes, a fake relay and an HTTPS fake Forgejo. A
// "/claude" comment reaches a slot and is acknowledged; a follow-up on the
// pull request that slot opened comes back to it; a request queues while
// both slots are busy and drains when one signs off; a stop reaches the
// slot; and a restarted dispatcher restores the busy slots and the queue.
// With a service token, only the relay key and the bearer get in, and the
// token shows nowhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/http.h"
#include "fakes/fake_server.h"
#include "fakes/test_ca.h"
#include "identity/api_token.h"
#include "support/process.h"

namespace brask::testing {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServer;
using nlohmann::json;

constexpr const char* kRepo = "tenvik/brask";
constexpr int kWaitSeconds = 30;

// Polls `done` until it holds; false after `seconds`.
bool waitUntil(const std::function<bool()>& done, int seconds = kWaitSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The WAKEUP lines of a log, without the "WAKEUP " prefix.
std::vector<std::string> wakeupBodies(const std::string& logFile) {
  std::vector<std::string> out;
  std::istringstream in(readAll(logFile));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("WAKEUP ")) out.push_back(line.substr(7));
  return out;
}

// The agent session's end of an event pipe: a FIFO that a thread reads,
// keeping each stream-json line's message text.
class SessionPipe {
 public:
  explicit SessionPipe(std::string path) : path_(std::move(path)) {
    if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
    // Opened for reading and writing: the pipe always has a reader, so the
    // listener's non-blocking open succeeds, and it never reads end-of-file
    // between two writers.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path_);
    thread_ = std::thread([this] { readLoop(); });
  }
  ~SessionPipe() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SessionPipe(const SessionPipe&) = delete;
  SessionPipe& operator=(const SessionPipe&) = delete;

  const std::string& path() const { return path_; }

  // The text of each user message received so far.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool waitForMessages(std::size_t n, int seconds = kWaitSeconds) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return messages_.size() >= n; });
  }

 private:
  void readLoop() {
    std::string buf;
    char chunk[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) continue;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        add(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
  }
  void add(const std::string& line) {
    std::string text;
    auto msg = json::parse(line, nullptr, false);
    if (!msg.is_discarded() && msg.value("type", "") == "user" && msg["message"].value("role", "") == "user")
      text = msg["message"].value("content", "");
    else
      text = "unexpected line: " + line;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(text));
    }
    cv_.notify_all();
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> messages_;
};

struct Slot {
  std::string name;
  int port = 0;
  std::string url;
  std::string logFile;
  std::unique_ptr<SessionPipe> session;
  std::unique_ptr<BackgroundProcess> listener;
};

class LoopBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.on("*", "/register", FakeAnswer::text(200, ""));
    // Forgejo answers a new comment with 201 and the comment.
    forge_.setDefault([](const fakes::FakeRequest& r) {
      if (r.method == "POST" && r.path.ends_with("/comments")) return FakeAnswer::json(201, R"({"id":1})");
      return FakeAnswer::text(404, "404 page not found\n");
    });
    home_ = makeTempDir("brask-e2e-loop");
    port_ = freePort();
    self_ = "http://127.0.0.1:" + std::to_string(port_);
    stateFile_ = home_ + "/state.json";
    if (!apiToken_.empty()) {
      tokenFile_ = home_ + "/service-token";
      std::ofstream(tokenFile_) << apiToken_ << "\n";
      ::chmod(tokenFile_.c_str(), 0600);
    }
    for (int i = 1; i <= 2; ++i) {
      Slot s;
      s.name = "brask-slot-" + std::to_string(i);
      s.port = freePort();
      s.url = "http://127.0.0.1:" + std::to_string(s.port);
      s.logFile = home_ + "/wakeup-" + s.name + ".log";
      s.session = std::make_unique<SessionPipe>(home_ + "/events-" + s.name);
      std::vector<std::string> argv{BRASK_BINARY,
                                    "agent",
                                    "wakeup",
                                    "--all",
                                    "--slot",
                                    s.name,
                                    "--port",
                                    std::to_string(s.port),
                                    "--log-file",
                                    s.logFile,
                                    "--relay",
                                    relay_.url(),
                                    "--url",
                                    s.url + "/wakeup",
                                    "--dispatcher-url",
                                    self_,
                                    "--event-pipe",
                                    s.session->path()};
      if (!tokenFile_.empty()) argv.insert(argv.end(), {"--api-token-file", tokenFile_});
      s.listener = std::make_unique<BackgroundProcess>(argv, options());
      slots_.push_back(std::move(s));
    }
    for (auto& s : slots_)
      ASSERT_TRUE(s.listener->waitForErr("wakeup listener ready on :" + std::to_string(s.port) + "\n"))
          << s.listener->err();
  }

  ProcessOptions options(std::map<std::string, std::string> extraEnv = {}) const {
    ProcessOptions o;
    o.env = baseEnv(home_);
    o.env["SSL_CERT_FILE"] = fakes::TestCA::shared().caFile();
    for (auto& [k, v] : extraEnv) o.env[k] = v;
    o.cwd = home_;  // outside any slot worktree
    return o;
  }

  void startDispatcher() {
    // clang-format off
    std::vector<std::string> argv{BRASK_BINARY, "dispatcher", "run", "--repo", kRepo, "--relay", relay_.url(),
                                  "--self-url", self_, "--port", std::to_string(port_), "--forgejo-url", forge_.url(),
                                  "--state-file", stateFile_};
    // clang-format on
    if (tokenFile_.empty()) {
      argv.insert(argv.end(), {"--forgejo-token", "forge-secret"});
    } else {
      // No secret on the command line: the Forgejo token from a file too.
      std::ofstream(home_ + "/forgejo-token") << "forge-secret\n";
      argv.insert(argv.end(), {"--api-token-file", tokenFile_, "--forgejo-token", "@" + home_ + "/forgejo-token"});
    }
    for (const auto& s : slots_) argv.insert(argv.end(), {"--slot", s.name + "=" + s.url});
    dispatcher_ = std::make_unique<BackgroundProcess>(argv, options());
    ASSERT_TRUE(dispatcher_->waitForErr("dispatcher: listening on :" + std::to_string(port_))) << dispatcher_->err();
  }

  // A call to the dispatcher, with the service token's bearer when there is
  // a token, unless `bearer` is false.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      bool bearer = true) {
    http::Request req;
    req.method = method;
    req.url = path.starts_with("http") ? path : self_ + path;
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    if (bearer && !apiToken_.empty()) req.headers.emplace_back("Authorization", "Bearer " + apiToken_);
    req.body = body;
    auto resp = http::newClient({std::chrono::seconds(60)})->send(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : http::Response{};
  }

  // A forge comment, POSTed to the dispatcher as the relay delivers it. The
  // dispatcher answers once routing and the acknowledgement are done.
  void comment(int issue, const std::string& title, const std::string& text) {
    json ev = {{"event", "issue_comment"}, {"repo", kRepo},   {"issue", issue},
               {"title", title},           {"user", "alice"}, {"comment", text}};
    auto r = call("POST", "/wakeup", ev.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // The bodies of the comments the forge received on an issue, in order.
  std::vector<std::string> commentsOn(int issue) const {
    std::vector<std::string> out;
    for (const auto& r :
         forge_.requests("POST", "/api/v1/repos/tenvik/brask/issues/" + std::to_string(issue) + "/comments"))
      out.push_back(json::parse(r.body).value("body", ""));
    return out;
  }

  // `brask agent ...` as the agent in `slot` runs it.
  // With a service token, the agent finds it in its environment.
  ProcessResult agent(const std::string& slot, std::vector<std::string> args, bool withToken = true) {
    args.insert(args.begin(), {BRASK_BINARY, "agent"});
    args.insert(args.end(), {"--dispatcher-url", self_});
    std::map<std::string, std::string> env{{"BRASK_SLOT", slot}};
    if (withToken && !apiToken_.empty()) env["BRASK_API_TOKEN"] = apiToken_;
    return runProcess(args, options(env));
  }

  json slotTable() {
    auto r = call("GET", "/slots");
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body, nullptr, false);
  }

  std::string dispatchTo(int issue, const std::string& title, const std::string& intent) const {
    return json{{"dispatcher_url", self_}, {"event", "dispatch"}, {"intent", intent}, {"issue", issue},
                {"repo", kRepo},           {"title", title},      {"user", "alice"}}
        .dump();
  }

  static std::string pickedUp(const std::string& slot, const std::string& intent) {
    return "Picked up by **" + slot + "** — I'll get started on: " + intent;
  }

  FakeServer relay_;
  FakeServer forge_{FakeServer::Scheme::https};
  std::string apiToken_;   // set before SetUp: the services run with it
  std::string tokenFile_;  // where they read it
  std::string home_;
  int port_ = 0;
  std::string self_;
  std::string stateFile_;
  std::vector<Slot> slots_;
  std::unique_ptr<BackgroundProcess> dispatcher_;
};

TEST_F(LoopBinary, RequestsTravelFromCommentToSlotAndBack) {
  ASSERT_NO_FATAL_FAILURE(startDispatcher());
  // The relay knows the dispatcher's wildcard and both listeners'.
  std::set<std::string> registered;
  for (const auto& r : relay_.requests("POST", "/register")) registered.insert(r.body);
  EXPECT_EQ(registered, (std::set<std::string>{
                            R"({"repo":"tenvik/brask","url":")" + self_ + R"(/wakeup"})",
                            R"({"repo":"tenvik/brask","url":")" + slots_[0].url + R"(/wakeup"})",
                            R"({"repo":"tenvik/brask","url":")" + slots_[1].url + R"(/wakeup"})",
                        }));

  // 1. A comment on issue 42 reaches one slot, in no fixed order.
  comment(42, "Flaky test", "/claude fix the flaky test");
  auto acks = commentsOn(42);
  ASSERT_EQ(acks.size(), 1u);
  Slot* a = acks[0] == pickedUp(slots_[0].name, "fix the flaky test") ? &slots_[0] : &slots_[1];
  Slot* b = a == &slots_[0] ? &slots_[1] : &slots_[0];
  EXPECT_EQ(acks[0], pickedUp(a->name, "fix the flaky test"));
  EXPECT_EQ(forge_.requests().at(0).header("Authorization"), "token forge-secret");
  EXPECT_EQ(wakeupBodies(a->logFile), std::vector<std::string>{dispatchTo(42, "Flaky test", "fix the flaky test")});
  ASSERT_TRUE(a->session->waitForMessages(1));
  EXPECT_EQ(a->session->messages().at(0), "[Dispatch] fix the flaky test");

  // 2. The agent reports its pull request and signs off; a "/claude" comment
  // on that pull request comes back to it although the other slot is free.
  auto opened = agent(a->name, {"opened-pr", "43"});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, "slot " + a->name + " recorded opened PR #43\n");
  auto done = agent(a->name, {"done"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "slot " + a->name + " marked free\n");
  auto table = slotTable();
  EXPECT_EQ(table["slots"][a->name]["status"], "free");
  EXPECT_EQ(table["slots"][a->name]["opened_pr"], 43);

  comment(43, "Fix the flaky test", "/claude address the review");
  EXPECT_EQ(commentsOn(43), std::vector<std::string>{pickedUp(a->name, "address the review")});
  EXPECT_TRUE(dispatcher_->waitForErr(
      "dispatcher: routed PR follow-up for issue=43 repo=tenvik/brask to PR-owner slot=" + a->name))
      << dispatcher_->err();

  // 3. The other slot takes the next request; with both busy, a third queues.
  comment(50, "Docs", "/claude update the docs");
  EXPECT_EQ(commentsOn(50), std::vector<std::string>{pickedUp(b->name, "update the docs")});
  comment(51, "Version", "/claude bump the version");
  const std::string busy =
      "All slots are currently busy — your request has been queued and will be picked up when one becomes available.";
  EXPECT_EQ(commentsOn(51), std::vector<std::string>{busy});
  auto queue = json::parse(call("GET", "/queue").body, nullptr, false);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["intent"], "bump the version");
  EXPECT_EQ(queue[0]["evt"]["issue"], 51);

  // 4. A slot signs off and the queue drains to it.
  done = agent(b->name, {"done"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  ASSERT_TRUE(waitUntil([&] { return commentsOn(51).size() >= 2; })) << dispatcher_->err();
  EXPECT_EQ(commentsOn(51), (std::vector<std::string>{busy, pickedUp(b->name, "bump the version")}));
  EXPECT_EQ(call("GET", "/queue").body, "[]\n");

  // 5. "/claude stop" stops the slot working on the issue.
  comment(51, "Version", "/claude stop");
  EXPECT_EQ(commentsOn(51).back(), "Stopping work on this issue.");
  const std::string stop = R"({"event":"stop","issue":51,"repo":"tenvik/brask"})";
  EXPECT_EQ(wakeupBodies(b->logFile).back(), stop);
  EXPECT_EQ(slotTable()["slots"][b->name]["status"], "free");

  // 6. A restarted dispatcher restores the busy slots and the queue.
  comment(52, "Lint", "/claude fix the lint");
  EXPECT_EQ(commentsOn(52), std::vector<std::string>{pickedUp(b->name, "fix the lint")});
  comment(53, "Cache", "/claude warm the cache");
  EXPECT_EQ(commentsOn(53), std::vector<std::string>{busy});
  dispatcher_->signal(SIGTERM);
  auto end = dispatcher_->wait(30);
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_EQ(relay_.requests("DELETE", "/register").size(), 1u);

  ASSERT_NO_FATAL_FAILURE(startDispatcher());
  EXPECT_NE(
      dispatcher_->err().find("dispatcher: load: restored slot " + a->name + " busy (issue=43 repo=tenvik/brask)"),
      std::string::npos)
      << dispatcher_->err();
  table = slotTable();
  EXPECT_EQ(table["queue_length"], 1);
  EXPECT_EQ(table["slots"][a->name]["status"], "busy");
  EXPECT_EQ(table["slots"][a->name]["assigned_issue"], 43);
  EXPECT_EQ(table["slots"][a->name]["assigned_repo"], kRepo);
  EXPECT_EQ(table["slots"][b->name]["status"], "busy");
  EXPECT_EQ(table["slots"][b->name]["assigned_issue"], 52);

  // The restored queue drains as soon as a slot signs off.
  done = agent(a->name, {"done"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  ASSERT_TRUE(waitUntil([&] { return commentsOn(53).size() >= 2; })) << dispatcher_->err();
  EXPECT_EQ(commentsOn(53).back(), pickedUp(a->name, "warm the cache"));

  // Each slot saw exactly its own work, in order, in its WAKEUP log and on
  // its session's pipe.
  EXPECT_EQ(wakeupBodies(a->logFile), (std::vector<std::string>{
                                          dispatchTo(42, "Flaky test", "fix the flaky test"),
                                          dispatchTo(43, "Fix the flaky test", "address the review"),
                                          dispatchTo(53, "Cache", "warm the cache"),
                                      }));
  EXPECT_EQ(wakeupBodies(b->logFile), (std::vector<std::string>{
                                          dispatchTo(50, "Docs", "update the docs"),
                                          dispatchTo(51, "Version", "bump the version"),
                                          stop,
                                          dispatchTo(52, "Lint", "fix the lint"),
                                      }));
  ASSERT_TRUE(a->session->waitForMessages(3));
  EXPECT_EQ(a->session->messages(),
            (std::vector<std::string>{"[Dispatch] fix the flaky test", "[Dispatch] address the review",
                                      "[Dispatch] warm the cache"}));
  ASSERT_TRUE(b->session->waitForMessages(4));
  EXPECT_EQ(b->session->messages(),
            (std::vector<std::string>{"[Dispatch] update the docs", "[Dispatch] bump the version",
                                      "[Wakeup event: stop]\n" + stop, "[Dispatch] fix the lint"}));

  // Everything stops cleanly and withdraws its registration.
  dispatcher_->signal(SIGTERM);
  for (auto& s : slots_) s.listener->signal(SIGTERM);
  EXPECT_EQ(dispatcher_->wait(30).exitCode, 0);
  for (auto& s : slots_) {
    auto r = s.listener->wait(30);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("shutting down...\nderegistered\n")) << r.err;
  }
  EXPECT_EQ(relay_.requests("DELETE", "/register").size(), 4u);
}

class LoopBinaryWithToken : public LoopBinary {
 protected:
  void SetUp() override {
    apiToken_ = "e2e-service-token-7c41d9";
    LoopBinary::SetUp();
  }
};

TEST_F(LoopBinaryWithToken, OnlyTheRelayKeyAndTheBearerGetIn) {
  ASSERT_NO_FATAL_FAILURE(startDispatcher());
  const identity::serviceAuth auth(apiToken_);
  const std::string key = auth.relayKey();
  ASSERT_FALSE(key.empty());

  // Every registration carries the relay key; every output shows it redacted.
  std::set<std::string> registered;
  for (const auto& r : relay_.requests("POST", "/register")) registered.insert(r.body);
  EXPECT_EQ(registered, (std::set<std::string>{
                            R"({"repo":"tenvik/brask","url":")" + self_ + "/wakeup?key=" + key + R"("})",
                            R"({"repo":"tenvik/brask","url":")" + slots_[0].url + "/wakeup?key=" + key + R"("})",
                            R"({"repo":"tenvik/brask","url":")" + slots_[1].url + "/wakeup?key=" + key + R"("})",
                        }));
  EXPECT_NE(dispatcher_->err().find("dispatcher: API protected by the service token\n"), std::string::npos)
      << dispatcher_->err();
  EXPECT_NE(dispatcher_->err().find("url=" + self_ + "/wakeup?key=REDACTED\n"), std::string::npos)
      << dispatcher_->err();
  for (const auto& s : slots_) {
    EXPECT_NE(s.listener->err().find("url=" + s.url + "/wakeup?key=REDACTED\nAPI protected by the service token\n"),
              std::string::npos)
        << s.listener->err();
  }

  // Without the token nothing gets in but the probes.
  const json ev = {{"event", "issue_comment"}, {"repo", kRepo},   {"issue", 42},
                   {"title", "Flaky test"},    {"user", "alice"}, {"comment", "/claude fix the flaky test"}};
  EXPECT_EQ(call("POST", "/wakeup", ev.dump(), false).status, 401);
  EXPECT_EQ(call("GET", "/slots", "", false).status, 401);
  EXPECT_EQ(call("POST", "/broadcast", R"({"message":"hi"})", false).status, 401);
  EXPECT_EQ(call("POST", "/slot/free?key=" + key, R"({"slot":"brask-slot-1"})", false).status, 401);
  EXPECT_EQ(call("GET", "/healthz", "", false).status, 200);
  EXPECT_EQ(call("POST", slots_[0].url + "/wakeup", R"({"event":"dispatch","intent":"forged"})", false).status, 401);
  EXPECT_EQ(call("GET", slots_[0].url + "/healthz", "", false).status, 200);
  EXPECT_TRUE(commentsOn(42).empty());
  // The pages keep their own rule: a client on loopback may look.
  EXPECT_EQ(call("GET", "/", "", false).status, 200);
  EXPECT_EQ(call("GET", "/ui/state", "", false).status, 200);

  // A relay event (the key, no header) reaches a slot, which takes the
  // dispatch only because it carries the bearer.
  EXPECT_EQ(call("POST", "/wakeup?key=" + key, ev.dump(), false).status, 200);
  auto acks = commentsOn(42);
  ASSERT_EQ(acks.size(), 1u) << dispatcher_->err();
  Slot* a = acks[0] == pickedUp(slots_[0].name, "fix the flaky test") ? &slots_[0] : &slots_[1];
  EXPECT_EQ(acks[0], pickedUp(a->name, "fix the flaky test"));
  EXPECT_EQ(forge_.requests().at(0).header("Authorization"), "token forge-secret");  // read from its file
  EXPECT_EQ(wakeupBodies(a->logFile), std::vector<std::string>{dispatchTo(42, "Flaky test", "fix the flaky test")});
  // The relay's own events reach a listener the same way.
  const std::string ci = R"({"event":"action_run","workflow":"ci.yml","status":"failure"})";
  EXPECT_EQ(call("POST", a->url + "/wakeup?key=" + key, ci, false).status, 200);
  EXPECT_EQ(wakeupBodies(a->logFile).back(), ci);

  // `agent opened-pr` and `agent done` reach the dispatcher with the token,
  // and are refused without it.
  auto opened = agent(a->name, {"opened-pr", "43"});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(slotTable()["slots"][a->name]["opened_pr"], 43);
  auto refused = agent(a->name, {"done"}, false);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("HTTP 401: unauthorized"), std::string::npos) << refused.err;
  EXPECT_EQ(slotTable()["slots"][a->name]["status"], "busy");
  auto done = agent(a->name, {"done"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(slotTable()["slots"][a->name]["status"], "free");

  // `dispatcher broadcast` reaches both slots through the dispatcher.
  std::vector<std::string> bc{BRASK_BINARY,          "dispatcher", "broadcast", "--dispatcher-port",
                              std::to_string(port_), "--message",  "restart"};
  auto sent = runProcess(bc, options({{"BRASK_API_TOKEN", apiToken_}}));
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"failed\":0,\"sent\":2}\n");
  auto unsent = runProcess(bc, options());
  EXPECT_EQ(unsent.exitCode, 1);
  EXPECT_NE(unsent.err.find("dispatcher returned HTTP 401: unauthorized"), std::string::npos) << unsent.err;

  // Everything stops and withdraws the URL it registered.
  dispatcher_->signal(SIGTERM);
  for (auto& s : slots_) s.listener->signal(SIGTERM);
  std::vector<ProcessResult> ends{dispatcher_->wait(30)};
  for (auto& s : slots_) ends.push_back(s.listener->wait(30));
  for (const auto& e : ends) EXPECT_EQ(e.exitCode, 0) << e.err;
  std::set<std::string> withdrawn;
  for (const auto& r : relay_.requests("DELETE", "/register")) withdrawn.insert(r.body);
  EXPECT_EQ(withdrawn, registered);

  // Nothing printed or logged holds the token or the relay key.
  std::vector<std::pair<std::string, std::string>> streams;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    streams.emplace_back("service " + std::to_string(i) + " stdout", ends[i].out);
    streams.emplace_back("service " + std::to_string(i) + " stderr", ends[i].err);
  }
  for (const auto* r : {&opened, &refused, &done, &sent, &unsent}) {
    streams.emplace_back("command stdout", r->out);
    streams.emplace_back("command stderr", r->err);
  }
  for (const auto& s : slots_) streams.emplace_back(s.logFile, readAll(s.logFile));
  streams.emplace_back(stateFile_, readAll(stateFile_));
  for (const auto& [name, text] : streams) {
    EXPECT_EQ(text.find(apiToken_), std::string::npos) << name << ":\n" << text;
    EXPECT_EQ(text.find(key), std::string::npos) << name << ":\n" << text;
  }
}

}  // namespace
}  // namespace brask::testing
