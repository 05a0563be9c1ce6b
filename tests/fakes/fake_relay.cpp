#include "fakes/fake_relay.h"

#include <httplib.h>
#include <strings.h>

namespace brask::fakes {

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

std::pair<std::string, std::string> splitTarget(const std::string& target) {
  auto q = target.find('?');
  if (q == std::string::npos) return {target, ""};
  return {target.substr(0, q), target.substr(q + 1)};
}

void waitRunning(const httplib::Server& server) {
  // stop() is a no-op until the accept loop runs, so a fake destroyed right
  // after construction would otherwise never return from its thread.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeRelay::FakeRelay() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    std::tie(r.path, r.query) = splitTarget(req.target);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    res.status = status_;
    res.set_content(body_, "text/plain; charset=utf-8");
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  waitRunning(*server_);
}

FakeRelay::~FakeRelay() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeRelay::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeRelay::respond(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<RecordedRequest> FakeRelay::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace brask::fakes
