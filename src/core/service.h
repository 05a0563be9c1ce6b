// What a long-running service tells those who watch it: whether it does its
// job yet (GET /readyz), and systemd's notify protocol (READY=1, STOPPING=1
// and the watchdog's WATCHDOG=1), written directly: one datagram on the
// socket named by NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/http.h"

namespace brask::service {

// The service's readiness: not ready, for a reason, until it does its job;
// not ready again once it shuts down. Safe from any thread.
class Readiness {
 public:
  explicit Readiness(std::string reason) : reason_(std::move(reason)) {}
  void notReady(std::string reason);
  void ready() { notReady(""); }
  // Not ready for good: "shutting down".
  void stopping();
  bool isReady() const;
  // GET /readyz: 200 "ready", or 503 with the reason, both as text.
  http::ServerResponse answer() const;

 private:
  mutable std::mutex mu_;
  std::string reason_;  // "" when ready
  bool stopping_ = false;
};

// Sends notify datagrams to the service manager, when there is one.
class Notifier {
 public:
  // From NOTIFY_SOCKET (a path, or "@name" for an abstract socket) and
  // WATCHDOG_USEC (honoured when WATCHDOG_PID is unset or names this
  // process). Without NOTIFY_SOCKET every call does nothing.
  explicit Notifier(const Env& env);
  bool enabled() const { return !socket_.empty(); }
  // One datagram such as "READY=1"; false when it could not be sent.
  bool notify(std::string_view state) const;
  // The interval the manager's watchdog asks for; zero when it asks none.
  std::chrono::microseconds watchdog() const { return watchdog_; }
  // For the serving loop, called at least once a second while it turns:
  // READY=1 on the first call (the socket serves by then), then WATCHDOG=1
  // whenever half the watchdog interval has passed since the last one.
  void heartbeat();

 private:
  std::string socket_;
  std::chrono::microseconds watchdog_{0};
  std::mutex mu_;
  bool readySent_ = false;
  std::chrono::steady_clock::time_point lastWatchdog_{};
};

// True when standard error goes to systemd's journal (JOURNAL_STREAM is
// set), which stamps each line with the time itself.
bool underJournal(const Env& env);

}  // namespace brask::service
