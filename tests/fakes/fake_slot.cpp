/*
 * Builds the dispatcher's surroundings in process: slots served over HTTP, a commenter that writes
 * to a shared log, a logger kept in memory, and a rig that wires them to a dispatcher. A slot's
 * answers are read under its mutex when a request comes, so a test can change them between calls,
 * while its records are those of the server. The rig starts the fakes first, since the configs
 * need their URLs, and restart() builds further dispatchers from the same parts.
 */
#include "fakes/fake_slot.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace brask::fakes {

FakeSlot::FakeSlot(std::string identity) {
  setIdentity(identity);
  server_.offer("GET", "/healthz", [this](const FakeRequest&) { return unhung(healthz_); });
  server_.offer("POST", "/wakeup", [this](const FakeRequest&) { return unhung(wakeup_); });
}

FakeSlot::~FakeSlot() { stop(); }

// Takes a reference and copies it only after the wait, with the lock held, so an answer changed
// during the hang is the one given.
FakeAnswer FakeSlot::unhung(const FakeAnswer& answer) {
  std::unique_lock lock(mu_);
  unhung_.wait(lock, [this] { return !hang_; });
  return answer;
}

void FakeSlot::setIdentity(const std::string& identity) { setHealthz(200, "{\"slot\":\"" + identity + "\"}\n"); }

void FakeSlot::setHealthz(int status, std::string body) {
  std::lock_guard lock(mu_);
  healthz_ = FakeAnswer::json(status, std::move(body));
}

void FakeSlot::setWakeup(int status, std::string body) {
  std::lock_guard lock(mu_);
  wakeup_ = FakeAnswer::text(status, std::move(body));
}

void FakeSlot::setHang(bool on) {
  std::lock_guard lock(mu_);
  hang_ = on;
  unhung_.notify_all();
}

void FakeSlot::stop() {
  setHang(false);  // the handlers still waiting end before the server does
  server_.stop();
}

std::vector<std::string> FakeSlot::wakeups() const {
  std::vector<std::string> bodies;
  // requests() returns copies, so moving the bodies out leaves the server's records whole.
  for (auto& r : server_.requests("POST", "/wakeup")) bodies.push_back(std::move(r.body));
  return bodies;
}

std::vector<std::string> FakeSlot::authorizations() const {
  std::vector<std::string> auths;
  for (const auto& r : server_.requests()) auths.push_back(r.header("Authorization"));
  return auths;
}

int FakeSlot::healthzCalls() const { return static_cast<int>(server_.requests("GET", "/healthz").size()); }

void FakeSlot::clear() { server_.clearRequests(); }

std::vector<PostedComment> CommentLog::take() {
  std::lock_guard lock(mu);
  return std::exchange(comments, {});
}

Result<void> FakeCommenter::PostComment(const std::string& repo, std::int64_t issue, const std::string& text) {
  std::lock_guard lock(log_->mu);
  // Recorded before failWith is checked, so failed attempts appear in the log too.
  log_->comments.push_back({repo, issue, text, token_});
  if (!log_->failWith.empty()) return fail(log_->failWith);
  return {};
}

// mu_ and lines_ are declared before logger_ and so outlive it, which the callback relies on.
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

// This is 10:20:30.1234 UTC, which the 7200-second offset in restart() shows as 12:20:30.1234, the
// time in kAt; change them together.
const std::chrono::system_clock::time_point DispatcherRig::kNow =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(10) + std::chrono::minutes(20) +
    std::chrono::seconds(30) + std::chrono::microseconds(123400);

DispatcherRig::DispatcherRig(std::vector<SlotSpec> specs, bool roomBound) : roomBound(roomBound) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/brask-dispatcher-test-XXXXXX";
  dir = ::mkdtemp(tmpl);
  stateFile = dir + "/state.json";
  // Both vectors grow in step, so slot() can use an index found in configs for fakes.
  for (const SlotSpec& s : specs) {
    fakes.push_back(std::make_unique<FakeSlot>(s.name));
    configs.push_back({s.name, fakes.back()->url(), s.token, s.room});
  }
  d = restart();
}

DispatcherRig::~DispatcherRig() {
  // The dispatcher goes before the directory that holds its state file.
  d.reset();
  std::filesystem::remove_all(dir);
}

std::unique_ptr<dispatcher::Dispatcher> DispatcherRig::restart() {
  dispatcher::DispatcherOptions opts;
  opts.now = [] { return kNow; };
  opts.localTime = [](timefmt::TimePoint tp) { return timefmt::Time::fromTimePoint(tp, 7200); };
  // Only a pointer is handed over, so a dispatcher from restart() must not outlive the rig.
  opts.logger = &log.logger();
  // Read at this moment, so a test that changes apiToken must call restart() for it to count.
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
