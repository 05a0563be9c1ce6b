// The local sandbox's stand-ins for the outside services that brask talks to
// (dev/run.sh): a webhook relay and a Forgejo server on 127.0.0.1, and the few
// client calls the sandbox script needs that a fresh machine has no tool for.
//
//   brask_dev_peers serve --urls-file FILE [--account LOGIN=TOKEN]... [--title ISSUE=TEXT]...
//       Runs both until SIGINT or SIGTERM; writes "relay=URL" and "forge=URL"
//       lines to FILE once they serve. What they do is logged on stderr.
//   brask_dev_peers ports N                       N free TCP ports on 127.0.0.1
//   brask_dev_peers comment FORGE REPO ISSUE TEXT  posts a comment as the user
//                                                 whose token is in DEV_FORGE_TOKEN
//   brask_dev_peers comments FORGE REPO ISSUE      prints an issue's comments
//   brask_dev_peers slots DISPATCHER               prints the dispatcher's slot table
//
// The fake Forgejo knows only the issue comment calls: a new comment needs the
// token of a known account and, like Forgejo's webhook, goes to the relay as
// an "issue_comment" event. The fake relay keeps the registrations it is sent
// and POSTs each event to every URL registered for it, one at a time, in the
// background.
#include <arpa/inet.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.h"

namespace {

using brask::fakes::FakeAnswer;
using brask::fakes::FakeRequest;
using brask::fakes::FakeServer;
using json = nlohmann::ordered_json;

std::mutex logMu;

void say(const std::string& line) {
  std::lock_guard lock(logMu);
  std::cerr << line << '\n' << std::flush;
}

// "http://host:port/path" as httplib wants it: the origin and the path.
std::optional<std::pair<std::string, std::string>> splitURL(const std::string& url) {
  static const std::regex re(R"(^(https?://[^/]+)(/.*)?$)");
  std::smatch m;
  if (!std::regex_match(url, m, re)) return std::nullopt;
  return std::pair{m[1].str(), m[2].matched ? m[2].str() : "/"};
}

httplib::Result send(const std::string& method, const std::string& url, const std::string& body = "",
                     const httplib::Headers& headers = {}) {
  auto parts = splitURL(url);
  if (!parts) return httplib::Result(nullptr, httplib::Error::Connection);
  httplib::Client client(parts->first);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  if (method == "POST") return client.Post(parts->second, headers, body, "application/json");
  if (method == "DELETE") return client.Delete(parts->second, headers, body, "application/json");
  return client.Get(parts->second, headers);
}

// --- the relay ----------------------------------------------------------------

class Relay {
 public:
  Relay() : worker_([this] { deliverLoop(); }) {
    server_.offer("POST", "/register", [this](const FakeRequest& r) { return registration(r, true); });
    server_.offer("DELETE", "/register", [this](const FakeRequest& r) { return registration(r, false); });
  }
  ~Relay() {
    server_.stop();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  std::string url() const { return server_.url(); }

  // Queues an event for every registration that wants it.
  void deliver(json event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }

 private:
  struct Registration {
    std::string repo;
    long long issue = 0;
    std::string branch;
    std::string url;
    bool operator==(const Registration&) const = default;
  };

  FakeAnswer registration(const FakeRequest& r, bool add) {
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["repo"].is_string() || !body["url"].is_string() || body["url"] == "")
      return FakeAnswer::text(400, "repo and url are required\n");
    Registration reg{body["repo"].get<std::string>(), body.value("issue", 0LL), body.value("branch", ""),
                     body["url"].get<std::string>()};
    std::string what = reg.issue            ? fmt::format("issue {}", reg.issue)
                       : reg.branch.empty() ? std::string("all events")
                                            : "CI of branch " + reg.branch;
    std::lock_guard lock(mu_);
    auto it = std::find(regs_.begin(), regs_.end(), reg);
    if (add) {
      if (it == regs_.end()) regs_.push_back(reg);
      say(fmt::format("relay: registered {} for {} of {}", reg.url, what, reg.repo));
    } else {
      if (it == regs_.end()) return FakeAnswer::text(404, "no such registration\n");
      regs_.erase(it);
      say(fmt::format("relay: deregistered {}", reg.url));
    }
    return FakeAnswer::text(200, "");
  }

  bool wants(const Registration& reg, const json& ev) const {
    if (reg.repo != ev.value("repo", "")) return false;
    if (reg.issue != 0 && reg.issue != ev.value("issue", 0LL)) return false;
    if (!reg.branch.empty() && reg.branch != ev.value("branch", "")) return false;
    return true;
  }

  void deliverLoop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !events_.empty(); });
      if (stop_) return;
      json ev = std::move(events_.front());
      events_.pop_front();
      std::vector<std::string> urls;
      for (const auto& reg : regs_)
        if (wants(reg, ev)) urls.push_back(reg.url);
      lock.unlock();
      std::string body = ev.dump();
      for (const auto& url : urls) {
        auto res = send("POST", url, body);
        say(fmt::format("relay: {} {}#{} -> {}: {}", ev.value("event", ""), ev.value("repo", ""),
                        ev.value("issue", 0LL), url,
                        res ? fmt::format("HTTP {}", res->status) : httplib::to_string(res.error())));
      }
      lock.lock();
    }
  }

  FakeServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Registration> regs_;
  std::deque<json> events_;
  std::thread worker_;
};

// --- the forge ----------------------------------------------------------------

class Forge {
 public:
  Forge(Relay& relay, std::map<std::string, std::string> loginByToken, std::map<long long, std::string> titles)
      : relay_(relay), loginByToken_(std::move(loginByToken)), titles_(std::move(titles)) {
    server_.setDefault([this](const FakeRequest& r) { return handle(r); });
  }

  std::string url() const { return server_.url(); }

 private:
  FakeAnswer handle(const FakeRequest& r) {
    static const std::regex commentsPath(R"(^/api/v1/repos/([^/]+/[^/]+)/issues/(\d+)/comments$)");
    std::smatch m;
    if (!std::regex_match(r.path, m, commentsPath)) return FakeAnswer::text(404, "404 page not found\n");
    std::string repo = m[1];
    long long issue = std::stoll(m[2]);
    std::lock_guard lock(mu_);
    auto& comments = comments_[{repo, issue}];
    if (r.method == "GET") return FakeAnswer::json(200, json(comments).dump());
    if (r.method != "POST") return FakeAnswer::text(405, "method not allowed\n");

    std::string auth = r.header("Authorization");
    auto who = auth.starts_with("token ") ? loginByToken_.find(auth.substr(6)) : loginByToken_.end();
    if (who == loginByToken_.end()) return FakeAnswer::json(401, R"({"message":"invalid token"})");
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["body"].is_string() || body["body"] == "")
      return FakeAnswer::json(422, R"({"message":"body is required"})");
    json comment = {{"id", ++lastID_},
                    {"body", body["body"]},
                    {"user", {{"login", who->second}}},
                    {"created_at", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)))}};
    comments.push_back(comment);
    say(fmt::format("forgejo: {} commented on {}#{}: {}", who->second, repo, issue, body["body"].get<std::string>()));
    // Forgejo's webhook, as the relay forwards it.
    auto title = titles_.find(issue);
    relay_.deliver({{"event", "issue_comment"},
                    {"repo", repo},
                    {"issue", issue},
                    {"title", title != titles_.end() ? title->second : fmt::format("Issue #{}", issue)},
                    {"user", who->second},
                    {"comment", body["body"]}});
    return FakeAnswer::json(201, comment.dump());
  }

  Relay& relay_;
  const std::map<std::string, std::string> loginByToken_;
  const std::map<long long, std::string> titles_;
  std::mutex mu_;
  long long lastID_ = 0;
  std::map<std::pair<std::string, long long>, std::vector<json>> comments_;
  FakeServer server_;  // last: it stops before the rest goes
};

// --- commands -----------------------------------------------------------------

int usage() {
  std::cerr << "usage: brask_dev_peers serve --urls-file FILE [--account LOGIN=TOKEN]... [--title ISSUE=TEXT]...\n"
               "       brask_dev_peers ports N\n"
               "       brask_dev_peers comment FORGE REPO ISSUE TEXT   (token in DEV_FORGE_TOKEN)\n"
               "       brask_dev_peers comments FORGE REPO ISSUE\n"
               "       brask_dev_peers slots DISPATCHER\n";
  return 2;
}

int serve(const std::vector<std::string>& args) {
  std::string urlsFile;
  std::map<std::string, std::string> loginByToken;
  std::map<long long, std::string> titles;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    auto eq = value.find('=');
    if (flag == "--urls-file") {
      urlsFile = value;
    } else if (flag == "--account" && eq != std::string::npos && eq > 0) {
      loginByToken[value.substr(eq + 1)] = value.substr(0, eq);
    } else if (flag == "--title" && eq != std::string::npos && eq > 0) {
      titles[std::stoll(value.substr(0, eq))] = value.substr(eq + 1);
    } else {
      return usage();
    }
  }
  if (urlsFile.empty() || args.size() % 2 != 0) return usage();

  // SIGINT and SIGTERM are taken by sigwait below, on this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Relay relay;
  Forge forge(relay, std::move(loginByToken), std::move(titles));
  say("relay: serving on " + relay.url());
  say("forgejo: serving on " + forge.url());
  {
    // Written whole and renamed, so a reader never sees half of it.
    std::string tmp = urlsFile + ".tmp";
    std::ofstream(tmp) << "relay=" << relay.url() << "\nforge=" << forge.url() << "\n";
    std::filesystem::rename(tmp, urlsFile);
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  say("peers: stopping");
  return 0;
}

int ports(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  int n = std::atoi(args[0].c_str());
  // All held open until every one is chosen, so no port comes twice.
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("ports");
      return 1;
    }
    fds.push_back(fd);
    std::cout << ntohs(addr.sin_port) << '\n';
  }
  for (int fd : fds) close(fd);
  return 0;
}

std::string commentsURL(const std::string& forge, const std::string& repo, const std::string& issue) {
  return fmt::format("{}/api/v1/repos/{}/issues/{}/comments", forge, repo, issue);
}

int postComment(const std::vector<std::string>& args) {
  if (args.size() != 4) return usage();
  const char* token = std::getenv("DEV_FORGE_TOKEN");
  auto res = send("POST", commentsURL(args[0], args[1], args[2]), json{{"body", args[3]}}.dump(),
                  {{"Authorization", std::string("token ") + (token ? token : "")}});
  if (!res || res->status != 201) {
    std::cerr << "comment: " << (res ? fmt::format("HTTP {}: {}", res->status, res->body) : to_string(res.error()))
              << '\n';
    return 1;
  }
  return 0;
}

int listComments(const std::vector<std::string>& args) {
  if (args.size() != 3) return usage();
  auto res = send("GET", commentsURL(args[0], args[1], args[2]));
  auto list = res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
  if (!list.is_array()) {
    std::cerr << "comments: " << (res ? fmt::format("HTTP {}", res->status) : to_string(res.error())) << '\n';
    return 1;
  }
  for (const auto& c : list) std::cout << fmt::format("{:<10} {}\n", c["user"].value("login", ""), c.value("body", ""));
  return 0;
}

// An RFC 3339 time without its fraction of a second.
std::string wholeSeconds(const std::string& t) {
  static const std::regex fraction(R"(\.\d+)");
  return std::regex_replace(t, fraction, "");
}

int slots(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  auto res = send("GET", args[0] + "/slots");
  auto table = res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
  if (!table.is_object() || !table["slots"].is_object()) {
    std::cerr << "slots: " << (res ? fmt::format("HTTP {}", res->status) : to_string(res.error())) << '\n';
    return 1;
  }
  std::cout << fmt::format("{:<14} {:<6} {:<18} {:<10} {}\n", "SLOT", "STATUS", "WORKING ON", "OPENED PR", "SINCE");
  for (const auto& [name, s] : table["slots"].items()) {
    bool busy = s.value("status", "") == "busy";
    std::string work = "-";
    if (busy)
      work = s.value("assigned_repo", "").empty()
                 ? std::string("chat request")
                 : fmt::format("{}#{}", s.value("assigned_repo", ""), s.value("assigned_issue", 0LL));
    long long pr = s.value("opened_pr", 0LL);
    std::cout << fmt::format("{:<14} {:<6} {:<18} {:<10} {}\n", name, s.value("status", ""), work,
                             pr ? fmt::format("#{}", pr) : std::string("-"),
                             busy ? wholeSeconds(s.value("assigned_at", "")) : std::string("-"));
  }
  std::cout << fmt::format("queued requests: {}\n", table.value("queue_length", 0));
  return 0;
}

}  // namespace

// A request the relay has no route for is told on standard error, beside the
// rest of what the peers did.
void brask::fakes::reportFakeProblem(const std::string& problem) { say(problem); }

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (cmd == "serve") return serve(args);
    if (cmd == "ports") return ports(args);
    if (cmd == "comment") return postComment(args);
    if (cmd == "comments") return listComments(args);
    if (cmd == "slots") return slots(args);
  } catch (const std::exception& e) {
    std::cerr << "brask_dev_peers " << cmd << ": " << e.what() << '\n';
    return 1;
  }
  return usage();
}
