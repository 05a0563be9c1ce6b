// What the dispatcher talks to, faked: an agent slot's wakeup listener on a
// FakeServer (/healthz answers {"slot": identity} or whatever a test sets,
// /wakeup answers with a settable status, every request is recorded, stop()
// takes the listener away so later calls are refused, setHang(true) makes it
// take requests and never answer them); a Forgejo commenter recording
// each comment with the token it was posted under; and a log capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "dispatcher/state.h"
#include "fakes/fake_server.h"

namespace brask::fakes {

class FakeSlot {
 public:
  explicit FakeSlot(std::string identity);  // on 127.0.0.1 at a free port
  ~FakeSlot();
  FakeSlot(const FakeSlot&) = delete;
  FakeSlot& operator=(const FakeSlot&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const { return server_.url(); }

  // /healthz answers 200 {"slot": identity}.
  void setIdentity(const std::string& identity);
  // /healthz answers exactly this.
  void setHealthz(int status, std::string body);
  // /wakeup answers this (default 200, empty).
  void setWakeup(int status, std::string body);
  // While on, /healthz and /wakeup take the request and answer nothing
  // until it is turned off or the slot stops: a host that went away.
  void setHang(bool on);
  // Closes the listener: connections are refused from now on.
  void stop();

  std::vector<std::string> wakeups() const;  // /wakeup bodies, in arrival order
  int healthzCalls() const;
  // The Authorization header of every request ("" when it had none), in
  // arrival order.
  std::vector<std::string> authorizations() const;
  void clear();  // forgets recorded bodies and calls

 private:
  // Waits while the slot hangs, then gives `answer`.
  FakeAnswer unhung(const FakeAnswer& answer);

  std::mutex mu_;
  std::condition_variable unhung_;
  bool hang_ = false;
  FakeAnswer healthz_;
  FakeAnswer wakeup_ = FakeAnswer::text(200, "");
  FakeServer server_;  // last: it stops before the rest goes
};

struct PostedComment {
  std::string repo;
  std::int64_t issue = 0;
  std::string text;
  std::string token;  // "default" for the default commenter
  bool operator==(const PostedComment&) const = default;
};

// Shared by a default commenter and the per-token siblings it makes.
struct CommentLog {
  std::mutex mu;
  std::vector<PostedComment> comments;
  std::string failWith;  // when set, every PostComment fails with this text
  std::vector<PostedComment> take();
};

class FakeCommenter final : public dispatcher::ForgejoCommenter {
 public:
  FakeCommenter(std::shared_ptr<CommentLog> log, std::string token) : log_(std::move(log)), token_(std::move(token)) {}
  Result<void> PostComment(const std::string& repo, std::int64_t issue, const std::string& text) override;
  std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const override {
    return std::make_shared<FakeCommenter>(log_, token);
  }

 private:
  std::shared_ptr<CommentLog> log_;
  std::string token_;
};

// A logger whose lines are kept without their date-time prefix.
class LogCapture {
 public:
  LogCapture();
  log::Logger& logger() { return logger_; }
  std::vector<std::string> take();  // lines so far, then forgotten

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  log::Logger logger_;
};

// A dispatcher over fake slots, with a fake commenter, captured log, a fixed
// clock shown at +02:00 and a state file in a fresh temporary directory.
struct SlotSpec {
  std::string name;
  std::string token;
  std::string room;
};

class DispatcherRig {
 public:
  // The moment the rig's clock always reads, and how assignments show it.
  static const std::chrono::system_clock::time_point kNow;
  static constexpr const char* kAt = "2024-03-05T12:20:30.1234+02:00";

  explicit DispatcherRig(std::vector<SlotSpec> specs, bool roomBound = false);
  ~DispatcherRig();

  // A new dispatcher over the same slots, commenter, log and state file, as
  // after a restart (not yet loaded).
  std::unique_ptr<dispatcher::Dispatcher> restart();

  FakeSlot& slot(const std::string& name);
  std::vector<dispatcher::SlotConfig> configs;
  std::vector<std::unique_ptr<FakeSlot>> fakes;  // parallel to configs
  std::shared_ptr<CommentLog> comments = std::make_shared<CommentLog>();
  LogCapture log;
  std::string dir;
  std::string stateFile;
  bool roomBound = false;
  // The service token the dispatchers restart() makes are given.
  std::string apiToken;
  std::unique_ptr<dispatcher::Dispatcher> d;
};

}  // namespace brask::fakes
