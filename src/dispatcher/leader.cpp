/*
 * Competes for a lease in the store and routes stored events while holding it. Two threads share
 * the current epoch under one mutex, with 0 meaning no lead: the lease thread acquires and renews,
 * and the work thread notices a changed epoch, loads the dispatcher for it and handles pending
 * events in turn, marking each one afterwards. Either thread can end the lead, which zeroes the
 * epoch before the dispatcher steps down. The store, dispatcher and logger are held by reference
 * and must outlive this object.
 */
#include "dispatcher/leader.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace brask::dispatcher {

namespace {

// Events taken from the store at a time.
constexpr std::size_t kEventBatch = 64;
// How long a stop waits for the event in hand before it gives the lease up
// anyway (the event is then redone by the next leader).
constexpr auto kStopGrace = std::chrono::milliseconds(1500);
// The longest the lease thread sleeps in one go, and the least.
constexpr auto kLongestNap = std::chrono::milliseconds(1000);
constexpr auto kShortestNap = std::chrono::milliseconds(10);

}  // namespace

Leader::Leader(Store& store, Dispatcher& d, std::string holder, LeaderOptions opts, log::Logger& log)
    : store_(store), d_(d), holder_(std::move(holder)), opts_(std::move(opts)), log_(log) {}

Leader::~Leader() { stop(); }

// Call once: assigning to a std::thread that is still joinable ends the process.
void Leader::start() {
  lease_ = std::thread([this] { leaseLoop(); });
  work_ = std::thread([this] { workLoop(); });
}

std::int64_t Leader::epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

// Only a stop cuts this sleep short. Other notifications wake the thread, but the predicate sends
// it back to sleep.
void Leader::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Leader::lose(std::int64_t epoch, const std::string& why) {
  {
    std::lock_guard lock(mu_);
    // Both threads may report the same loss, and a report may come late. If epoch 7 is gone and 8
    // is held, a loss of 7 must leave 8 alone.
    if (epoch_ != epoch || epoch == 0) return;
    epoch_ = 0;
    kicked_ = true;
  }
  cv_.notify_all();
  // Nothing more is committed under it from here on, whatever is in hand.
  d_.stepDown();
  log_.logf("dispatcher: lost the lead (epoch {}): {}", epoch, why);
}

void Leader::stop() {
  std::int64_t held = 0;
  {
    std::unique_lock lock(mu_);
    if (stopping_ && !lease_.joinable() && !work_.joinable()) return;
    stopping_ = true;
    cv_.notify_all();
    // Waiting releases the mutex, which the work thread needs to clear working_.
    cv_.wait_for(lock, kStopGrace, [this] { return !working_; });
    held = std::exchange(epoch_, 0);
  }
  if (held != 0) {
    // Stepping down comes before the release, so this replica has ceased committing by the time
    // another can acquire the lease.
    d_.stepDown();
    if (auto r = store_.release(holder_, held); r)
      log_.logf("dispatcher: gave up the lead (epoch {})", held);
    else
      log_.logf("dispatcher: giving up the lead failed: {}", r.error().message());
  }
  // Joined without the mutex, since both threads take it on their way out. An event that outlasts
  // the grace period is still waited for here, after the lease is released.
  if (work_.joinable()) work_.join();
  if (lease_.joinable()) lease_.join();
}

void Leader::leaseLoop() {
  using clock = std::chrono::steady_clock;
  auto lastRenewed = clock::now();
  auto nextRenewal = clock::now();
  std::string lastError;
  // A failure is logged when it first comes and when it changes, not on
  // every try.
  auto note = [&](const Error& e) {
    if (e.message() == lastError) return;
    lastError = e.message();
    log_.logf("dispatcher: the shared record cannot be reached: {}", lastError);
  };
  for (;;) {
    std::int64_t held = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      held = epoch_;
    }
    if (held == 0) {
      // Taken before the call, so the local count of the lease's age starts no later than the
      // store's, however slow the answer.
      auto t0 = clock::now();
      auto r = store_.acquire(holder_, opts_.ttl);
      if (r && *r) {
        const std::int64_t got = **r;
        bool keep = false;
        {
          std::lock_guard lock(mu_);
          // A stop during the acquire saw epoch 0 and released nothing, so the new lease has to be
          // given back here.
          if (!stopping_) {
            epoch_ = got;
            kicked_ = true;
            keep = true;
          }
        }
        if (!keep) {
          (void)store_.release(holder_, got);
          return;
        }
        cv_.notify_all();
        lastError.clear();
        lastRenewed = t0;
        nextRenewal = t0 + opts_.renewEvery;
        log_.logf("dispatcher: leading (epoch {})", got);
        continue;
      }
      if (!r) {
        note(r.error());
        wait(opts_.tryEvery);
        continue;
      }
      lastError.clear();
      // Another replica holds the lease. A notice can end this wait early; if waiting itself
      // fails, the plain sleep keeps the loop from spinning.
      if (auto w = store_.waitNotice(opts_.tryEvery); !w) {
        note(w.error());
        wait(opts_.tryEvery);
      }
      continue;
    }

    auto now = clock::now();
    if (now >= nextRenewal) {
      auto r = store_.renew(holder_, held, opts_.ttl);
      if (r && *r) {
        lastRenewed = now;
        nextRenewal = now + opts_.renewEvery;
        lastError.clear();
      } else if (r) {
        lose(held, "the lease was taken by another replica");
        continue;
      } else {
        note(r.error());
        // Gives up while the lease should still be running: with a ttl of 15 s and a margin of 3
        // s, once 12 s have passed since the last good renewal. Until then a failed renewal is
        // retried after a second.
        if (clock::now() - lastRenewed >= opts_.ttl - opts_.margin) {
          lose(held, "cannot renew the lease: " + r.error().message());
          continue;
        }
        nextRenewal = clock::now() + kLongestNap;
      }
    }
    // A renewal due in 4 s gives a nap of 1 s; one overdue by 50 ms gives 10 ms, not a negative
    // wait.
    auto left = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(nextRenewal - clock::now()),
                           std::chrono::milliseconds(kShortestNap), std::chrono::milliseconds(kLongestNap));
    auto w = store_.waitNotice(left);
    {
      // A notice, or the time passed: either way the routing thread looks.
      std::lock_guard lock(mu_);
      kicked_ = true;
    }
    cv_.notify_all();
    if (!w) wait(std::min(left, std::chrono::milliseconds(500)));
  }
}

bool Leader::markHandled(std::int64_t held, std::int64_t id) {
  // Handled and committed: marked at once, or redone by the next leader. A
  // short outage is waited out while the lead lasts.
  for (;;) {
    auto m = store_.markHandled(held, id);
    if (m) return true;
    if (m.error().is(ErrorKind::conflict)) {
      lose(held, "the lease was taken by another replica");
      return false;
    }
    // Other errors are retried until the lease thread gives the epoch up, which bounds this loop
    // during an outage.
    if (epoch() != held) return false;
    wait(std::chrono::milliseconds(300));
    std::lock_guard lock(mu_);
    if (stopping_) return false;
  }
}

void Leader::workLoop() {
  // The epoch the dispatcher's working copy was loaded for, 0 for none. Only this thread uses it,
  // so it needs no lock.
  std::int64_t loaded = 0;
  auto drop = [&] {
    if (loaded == 0) return;
    d_.stepDown();
    loaded = 0;
    if (opts_.onLose) opts_.onLose();
  };
  for (;;) {
    std::int64_t held = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kLongestNap, [this] { return kicked_ || stopping_; });
      if (stopping_) break;
      kicked_ = false;
      held = epoch_;
      // Set under the same lock as the stopping_ check, so stop() either sees the work and waits,
      // or this thread sees the stop and leaves.
      working_ = true;
    }
    auto idle = [this] {
      {
        std::lock_guard lock(mu_);
        working_ = false;
      }
      cv_.notify_all();
    };
    // Also true when the lead went from 7 to 8 between two passes; the old copy is dropped before
    // the new one is loaded.
    if (held != loaded) {
      drop();
      if (held != 0) {
        if (auto r = d_.lead(held); !r) {
          log_.logf("dispatcher: taking the lead failed: {}", r.error().message());
          if (r.error().is(ErrorKind::conflict)) lose(held, "the lease was taken by another replica");
          // loaded does not hold this epoch yet, so drop() would not undo a half-finished lead().
          d_.stepDown();
          idle();
          wait(std::chrono::milliseconds(200));
          continue;
        }
        loaded = held;
        if (opts_.onLead) opts_.onLead(held);
      }
    }
    while (held != 0 && epoch() == held) {
      auto events = store_.pendingEvents(held, kEventBatch);
      if (!events) {
        if (events.error().is(ErrorKind::conflict)) lose(held, "the lease was taken by another replica");
        break;
      }
      bool ok = true;
      for (const storedEvent& ev : *events) {
        {
          std::lock_guard lock(mu_);
          // Checked before each event, so a stop or a lost lead takes effect within the batch.
          ok = !stopping_ && epoch_ == held;
        }
        if (!ok) break;
        if (auto r = d_.handleStored(ev); !r) {
          // The working copy may differ from what is stored now: whoever
          // leads next starts from the store.
          lose(held, r.error().message());
          ok = false;
          break;
        }
        if (!markHandled(held, ev.ID)) {
          ok = false;
          break;
        }
      }
      // A short batch means the store is drained: 130 pending events are read as 64, 64 and 2.
      if (!ok || events->size() < kEventBatch) break;
    }
    idle();
  }
  drop();
  std::lock_guard lock(mu_);
  working_ = false;
  cv_.notify_all();
}

}  // namespace brask::dispatcher
