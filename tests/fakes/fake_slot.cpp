#include "fakes/fake_slot.h"

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace brask::fakes {

FakeSlot::FakeSlot(std::string identity) : server_(std::make_unique<httplib::Server>()) {
  setIdentity(identity);
  server_->Get("/healthz", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++healthzCalls_;
    authorizations_.push_back(req.get_header_value("Authorization"));
    res.status = healthzStatus_;
    res.set_content(healthzBody_, "application/json");
  });
  server_->Post("/wakeup", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    wakeups_.push_back(req.body);
    authorizations_.push_back(req.get_header_value("Authorization"));
    res.status = wakeupStatus_;
    res.set_content(wakeupBody_, "text/plain; charset=utf-8");
  });
  // One request per connection: stop() would otherwise wait for the client's
  // idle keep-alive connection to time out.
  server_->set_keep_alive_max_count(1);
  int port = server_->bind_to_any_port("127.0.0.1");
  url_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSlot::~FakeSlot() { stop(); }

void FakeSlot::setIdentity(const std::string& identity) { setHealthz(200, "{\"slot\":\"" + identity + "\"}\n"); }

void FakeSlot::setHealthz(int status, std::string body) {
  std::lock_guard lock(mu_);
  healthzStatus_ = status;
  healthzBody_ = std::move(body);
}

void FakeSlot::setWakeup(int status, std::string body) {
  std::lock_guard lock(mu_);
  wakeupStatus_ = status;
  wakeupBody_ = std::move(body);
}

void FakeSlot::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeSlot::wakeups() const {
  std::lock_guard lock(mu_);
  return wakeups_;
}

std::vector<std::string> FakeSlot::authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

int FakeSlot::healthzCalls() const {
  std::lock_guard lock(mu_);
  return healthzCalls_;
}

void FakeSlot::clear() {
  std::lock_guard lock(mu_);
  wakeups_.clear();
  authorizations_.clear();
  healthzCalls_ = 0;
}

std::vector<PostedComment> CommentLog::take() {
  std::lock_guard lock(mu);
  return std::exchange(comments, {});
}

Result<void> FakeCommenter::PostComment(const std::string& repo, std::int64_t issue, const std::string& text) {
  std::lock_guard lock(log_->mu);
  log_->comments.push_back({repo, issue, text, token_});
  if (!log_->failWith.empty()) return fail(log_->failWith);
  return {};
}

LogCapture::LogCapture()
    : logger_(
          [this](std::string_view line) {
            // "2006/01/02 15:04:05 " is 20 bytes; the line feed is dropped too.
            std::string msg(line.size() >= 20 ? line.substr(20) : line);
            if (!msg.empty() && msg.back() == '\n') msg.pop_back();
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(msg));
          },
          systemNow) {}

std::vector<std::string> LogCapture::take() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

const std::chrono::system_clock::time_point DispatcherRig::kNow =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(10) + std::chrono::minutes(20) +
    std::chrono::seconds(30) + std::chrono::microseconds(123400);

DispatcherRig::DispatcherRig(std::vector<SlotSpec> specs, bool roomBound) : roomBound(roomBound) {
  char tmpl[] = "/tmp/brask-dispatcher-test-XXXXXX";
  dir = ::mkdtemp(tmpl);
  stateFile = dir + "/state.json";
  for (const SlotSpec& s : specs) {
    fakes.push_back(std::make_unique<FakeSlot>(s.name));
    configs.push_back({s.name, fakes.back()->url(), s.token, s.room});
  }
  d = restart();
}

DispatcherRig::~DispatcherRig() {
  d.reset();
  std::filesystem::remove_all(dir);
}

std::unique_ptr<dispatcher::Dispatcher> DispatcherRig::restart() {
  dispatcher::DispatcherOptions opts;
  opts.now = [] { return kNow; };
  opts.localTime = [](timefmt::TimePoint tp) { return timefmt::Time::fromTimePoint(tp, 7200); };
  opts.logger = &log.logger();
  opts.auth = identity::serviceAuth(apiToken);
  auto disp =
      dispatcher::NewDispatcher("o/r", "http://dispatcher:18081", "http://relay", "bot-tok", configs,
                                std::make_shared<FakeCommenter>(comments, "default"), stateFile, std::move(opts));
  disp->setRoomBoundMatrix(roomBound);
  return disp;
}

FakeSlot& DispatcherRig::slot(const std::string& name) {
  for (std::size_t i = 0; i < configs.size(); ++i)
    if (configs[i].Name == name) return *fakes[i];
  throw std::out_of_range("no fake slot " + name);
}

}  // namespace brask::fakes
