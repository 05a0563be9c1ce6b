// In-memory peers for the targets that drive the services' own code: an
// http::Client whose answers come from a function (slot listeners, a
// homeserver), a commenter that posts nowhere, and a logger that keeps
// nothing. Nothing here touches the network, so a target stays fast and its
// result depends on its input alone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/log.h"
#include "dispatcher/state.h"

namespace brask::fuzz {

// Answers each request with `answer` and records it. Safe from any thread.
class FakeClient final : public http::Client {
 public:
  using Answer = std::function<Result<http::Response>(const http::Request&)>;
  explicit FakeClient(Answer answer) : answer_(std::move(answer)) {}

  Result<http::Response> send(const http::Request& req) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(req);
    }
    return answer_(req);
  }

  std::vector<http::Request> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<http::Request> sent_;
};

// Slot listeners at "http://<name>": /healthz names the slot, /wakeup takes
// anything. Listeners whose name begins with "down" refuse every call.
inline Result<http::Response> slotListeners(const http::Request& req) {
  constexpr std::string_view kScheme = "http://";
  std::string_view url = req.url;
  if (url.starts_with(kScheme)) url.remove_prefix(kScheme.size());
  const std::string_view name = url.substr(0, url.find('/'));
  const std::string_view path = url.substr(name.size());
  if (name.starts_with("down")) return fail("connection refused");
  http::Response r;
  r.status = 200;
  if (path == "/healthz") r.body = "{\"slot\":\"" + std::string(name) + "\",\"status\":\"ok\"}\n";
  return r;
}

class NoComments final : public dispatcher::ForgejoCommenter {
 public:
  Result<void> PostComment(const std::string&, std::int64_t, const std::string&) override { return {}; }
};

// A logger that formats every line (so its arguments are exercised) and
// keeps none.
inline log::Logger& quietLogger() {
  static log::Logger logger([](std::string_view) {}, [] { return std::chrono::system_clock::time_point{}; });
  return logger;
}

}  // namespace brask::fuzz
