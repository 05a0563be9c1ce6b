// BRASK_DEBUG=api: the requests a command makes, told on standard error as
// they complete, for whoever wonders what a command asked of a server.
#include "core/request_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/text.h"

namespace brask::http {

namespace {

constexpr std::size_t kBodyShown = 4096;

struct LogSettings {
  bool api = false;
  bool bodies = false;
};

LogSettings logSettings() {
  LogSettings s;
  const char* value = std::getenv("BRASK_DEBUG");
  if (value == nullptr) return s;
  for (const std::string& word : text::split(value, ",")) {
    const std::string w = text::trimSpace(word);
    if (w == "api") s.api = true;
    if (w == "body") s.bodies = true;
  }
  s.bodies = s.bodies && s.api;
  return s;
}

// A body on a line of its own after `mark`, cut at 4 KiB (never inside a
// character) with a note of its whole size.
std::string bodyLine(std::string_view mark, std::string_view body) {
  if (body.empty()) return "";
  std::string out = fmt::format("{} {}", mark, text::cutUTF8(body, kBodyShown));
  if (body.size() > kBodyShown) out += fmt::format(" [… {} bytes in all]", body.size());
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

// The whole text in as few writes as the descriptor takes, so that the lines
// of requests made on several threads do not mingle.
void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class LoggingClient : public Client {
 public:
  LoggingClient(std::shared_ptr<Client> inner, bool bodies) : inner_(std::move(inner)), bodies_(bodies) {}

  Result<Response> send(const Request& req) override {
    const auto start = std::chrono::steady_clock::now();
    auto got = inner_->send(req);
    const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::string out = fmt::format("api: {} {} ", req.method.empty() ? "GET" : req.method, redactUrl(req.url));
    if (got)
      out += fmt::format("{} {}\n", got->status, text::formatDuration(took));
    else
      out += fmt::format("error: {} {}\n", got.error().message(), text::formatDuration(took));
    if (bodies_) {
      out += bodyLine(">", req.body);
      if (got) out += bodyLine("<", got->body);
    }
    writeAll(out);
    return got;
  }

  void cancel() override { inner_->cancel(); }

 private:
  std::shared_ptr<Client> inner_;
  bool bodies_;
};

}  // namespace

std::shared_ptr<Client> withRequestLog(std::shared_ptr<Client> inner) {
  const LogSettings s = logSettings();
  if (!s.api) return inner;
  return std::make_shared<LoggingClient>(std::move(inner), s.bodies);
}

}  // namespace brask::http
