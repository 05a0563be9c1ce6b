/*
 * Takes termination signals synchronously on one thread, which needs them blocked everywhere else,
 * and keeps a set of stop hooks that run once. The watcher polls a stop flag between short waits.
 * The hooks, their ids and the stopped flag share one mutex, which is held while hooks run.
 */
#include "core/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace brask::signals {

static sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void blockTermination() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationWatcher::TerminationWatcher(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  // Comes before the thread starts, because a new thread inherits its creator's signal mask.
  blockTermination();
  thread_ = std::thread([this] {
    sigset_t set = terminationSet();
    bool fired = false;
    while (!stop_.load()) {
      // A short wait so stop() is noticed; signals stay pending meanwhile.
      timespec ts{0, 100'000'000};
      int sig = sigtimedwait(&set, nullptr, &ts);
      if (sig < 0) continue;  // EAGAIN on time-out, EINTR
      if (!fired) {
        fired = true;
        onSignal_(sig);
      }
    }
  });
}

TerminationWatcher::~TerminationWatcher() { stop(); }

void TerminationWatcher::stop() {
  stop_.store(true);
  // A thread cannot join itself, so a call from within onSignal_ just sets the flag; a later
  // stop() from another thread joins.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace brask::signals

namespace brask::signals {

StopHooks::Handle& StopHooks::Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::exchange(o.owner_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void StopHooks::Handle::reset() {
  if (owner_ == nullptr) return;
  // Taken under the lock run() holds while hooks run, so a hook never
  // outlives what it refers to.
  std::lock_guard lock(owner_->mu_);
  // After run() has cleared the map this finds nothing, which does no harm.
  owner_->hooks_.erase(id_);
  owner_ = nullptr;
}

StopHooks::Handle StopHooks::add(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    // run() has already passed, so the hook is called here; the empty Handle has nothing to
    // remove.
    hook();
    return {};
  }
  const std::uint64_t id = next_++;
  hooks_.emplace(id, std::move(hook));
  return Handle(this, id);
}

void StopHooks::run() {
  // The mutex is not recursive: a hook must not call add(), run() or stopped(), nor reset a live
  // Handle of this object.
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  for (auto& [id, hook] : hooks_) hook();
  hooks_.clear();
}

bool StopHooks::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace brask::signals
