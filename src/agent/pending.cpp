/*
 * Keeps raw event bodies in memory for a reader that comes later and turns them into one JSON
 * array. Enqueue stores bodies until the first Drain, and Drain then opens a window in which new
 * ones are only counted. The byte total moves with the deque under one mutex, so both limits can
 * be checked without walking it. The answer writers hold no lock and work on the list Drain
 * returned.
 */
#include "agent/pending.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "core/json.h"

namespace brask::agent {

pendingQueue::pendingQueue(std::chrono::nanoseconds ttl, Clock now, LogFunc logf)
    : ttl_(ttl), now_(std::move(now)), logf_(std::move(logf)) {}

void pendingQueue::Enqueue(std::string raw) {
  std::lock_guard lock(mu_);
  if (drained_) {
    // A clock that stepped back gives a negative elapsed time, which keeps
    // dropping events until the time-to-live has passed on the new clock.
    const auto elapsed = now_() - lastDrain_;
    if (elapsed <= ttl_) {
      ++skipped_;
      return;
    }
  }
  const bool fits = raw.size() <= kPendingMaxBytes;
  std::size_t dropped = 0;
  // Eviction goes from the front until the newcomer fits. With 60 MiB stored, a 10 MiB body pushes
  // events out until at most 54 MiB remain.
  while (!events_.empty() && (!fits || events_.size() >= kPendingMaxEvents || bytes_ + raw.size() > kPendingMaxBytes)) {
    bytes_ -= events_.front().size();
    events_.pop_front();
    dropped++;
  }
  if (!fits) dropped++;
  pushedOut_ += dropped;
  if (dropped > 0 && !overflowed_) {
    overflowed_ = true;
    // The callback runs with mu_ held, so it must not call back into this queue.
    if (logf_)
      logf_(
          fmt::format("warning: pending queue full ({} events or {} MiB): dropping the oldest events until the "
                      "next /pending read\n",
                      kPendingMaxEvents, kPendingMaxBytes >> 20));
  }
  if (!fits) return;
  // The size is added before the move, which leaves raw with unspecified contents.
  bytes_ += raw.size();
  events_.push_back(std::move(raw));
}

std::vector<std::string> pendingQueue::Drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> taken(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  bytes_ = 0;
  overflowed_ = false;
  lastDrain_ = now_();
  drained_ = true;
  return taken;
}

std::size_t pendingQueue::Len() {
  std::lock_guard lock(mu_);
  return events_.size();
}

pendingQueue::Stats pendingQueue::stats() {
  std::lock_guard lock(mu_);
  return {events_.size(), bytes_, pushedOut_, skipped_};
}

std::string renderPendingAnswer(const std::vector<std::string>& events) {
  std::string out;
  writePendingAnswer(events, std::size_t{1} << 20, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

void writePendingAnswer(std::vector<std::string> events, std::size_t piece,
                        const std::function<bool(std::string_view)>& write) {
  // Short writes are gathered into pieces of about the size asked for.
  std::string buf = "[";
  bool open = true;
  auto add = [&](std::string_view s) {
    buf.append(s);
    if (open && buf.size() >= piece) {
      open = write(buf);
      buf.clear();
    }
  };
  for (std::size_t i = 0; i < events.size() && open; i++) {
    if (i > 0) add(",");
    // Moving the body out frees its memory at the end of this round.
    std::string raw = std::move(events[i]);
    if (json::parse(raw))
      json::writeCompact(raw, piece, add);
    else
      json::writeQuoted(raw, piece, add);
  }
  buf.append("]\n");
  if (open) write(buf);
}

}  // namespace brask::agent
