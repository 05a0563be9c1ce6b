#include "agent/pending.h"

#include <utility>

#include "core/json.h"

namespace brask::agent {

pendingQueue::pendingQueue(std::chrono::nanoseconds ttl, Clock now) : ttl_(ttl), now_(std::move(now)) {}

void pendingQueue::Enqueue(std::string raw) {
  std::lock_guard lock(mu_);
  if (drained_) {
    // A clock that stepped back gives a negative elapsed time, which keeps
    // dropping events until the time-to-live has passed on the new clock.
    const auto elapsed = now_() - lastDrain_;
    if (elapsed <= ttl_) return;
  }
  events_.push_back(std::move(raw));
}

std::vector<std::string> pendingQueue::Drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> taken;
  taken.swap(events_);
  lastDrain_ = now_();
  drained_ = true;
  return taken;
}

std::string renderPendingAnswer(const std::vector<std::string>& events) {
  std::string out = "[";
  bool first = true;
  for (const std::string& raw : events) {
    if (!first) out += ',';
    first = false;
    if (json::parse(raw)) {
      out += json::compact(raw);
    } else {
      out += json::quote(raw);
    }
  }
  out += "]\n";
  return out;
}

}  // namespace brask::agent
