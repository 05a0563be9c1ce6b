// SIGINT and SIGTERM for the services: blocked in every thread, received by
// one thread that starts the shutdown.
#pragma once

#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

}  // namespace brask::signals
