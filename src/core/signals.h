// SIGINT and SIGTERM for the services: blocked in every thread, received by
// one thread that starts the shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace brask::signals {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards. Call before starting any thread.
void blockTermination();

// Waits for SIGINT or SIGTERM on a thread of its own and calls `onSignal`
// once, for the first one; later signals are taken and ignored. stop() ends
// the thread without calling `onSignal`.
class TerminationWatcher {
 public:
  explicit TerminationWatcher(std::function<void(int)> onSignal);
  ~TerminationWatcher();
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;
  void stop();

 private:
  std::function<void(int)> onSignal_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How a service cuts short whatever its start-up or its serving is doing
// when the stop signal comes: each step that may wait (a request to a peer,
// the serving loop) adds how to end its wait for as long as it runs. run()
// calls every hook added so far, once; a hook added after run() is called at
// once by add(). Hooks run on the caller of run(), one at a time.
class StopHooks {
 public:
  // Removes its hook when it goes; waits for the hook to return if it runs.
  class Handle {
   public:
    Handle() = default;
    Handle(StopHooks* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Handle(Handle&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Handle& operator=(Handle&& o) noexcept;
    ~Handle() { reset(); }
    void reset();

   private:
    StopHooks* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Handle add(std::function<void()> hook);
  void run();
  bool stopped() const;

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> hooks_;
};

}  // namespace brask::signals
