/*
 * Holds a service's readiness as one reason string under a mutex, where empty text means ready,
 * and words it as an HTTP answer. The notifier settles its socket name and watchdog interval in
 * the constructor. notify() then opens, uses and closes a socket of its own for each message, and
 * heartbeat() decides under a second mutex when one is due.
 */
#include "core/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/text.h"

namespace brask::service {

void Readiness::notReady(std::string reason) {
  std::lock_guard lock(mu_);
  // Once stopping() has run this changes nothing, so a late ready() cannot bring the service back.
  if (!stopping_) reason_ = std::move(reason);
}

void Readiness::stopping() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  reason_ = "shutting down";
}

bool Readiness::isReady() const {
  std::lock_guard lock(mu_);
  return reason_.empty();
}

http::ServerResponse Readiness::answer() const {
  std::lock_guard lock(mu_);
  if (reason_.empty()) return http::ServerResponse::text(200, "ready\n");
  return http::ServerResponse::text(503, reason_ + "\n");
}

Notifier::Notifier(const Env& env) : socket_(env.get("NOTIFY_SOCKET")) {
  // Only "/path" and "@abstract" name a datagram socket we can reach.
  if (!socket_.empty() && socket_[0] != '/' && socket_[0] != '@') socket_.clear();
  // A name that fills sun_path completely is refused too, which leaves a zero byte after the
  // longest path notify() copies.
  if (socket_.size() >= sizeof(sockaddr_un::sun_path)) socket_.clear();
  const std::string pid = env.get("WATCHDOG_PID");
  // watchdog_ stays zero here, so heartbeat() sends no WATCHDOG=1.
  if (!pid.empty() && pid != std::to_string(::getpid())) return;
  if (auto usec = text::parseDecimal(env.get("WATCHDOG_USEC")); usec && *usec > 0)
    watchdog_ = std::chrono::microseconds(*usec);
}

bool Notifier::notify(std::string_view state) const {
  if (socket_.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  // Counts just the name's bytes: trailing zeros would become part of an abstract name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

void Notifier::heartbeat() {
  if (socket_.empty()) return;
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!readySent_) {
    // A failed send leaves this false, so the next heartbeat tries READY=1 again.
    readySent_ = notify("READY=1");
    lastWatchdog_ = now;
  }
  if (watchdog_.count() > 0 && now - lastWatchdog_ >= watchdog_ / 2) {
    notify("WATCHDOG=1");
    lastWatchdog_ = now;
  }
}

bool underJournal(const Env& env) { return !env.get("JOURNAL_STREAM").empty(); }

}  // namespace brask::service
