// A task repeated at a fixed interval on a thread of its own, the first run
// one interval after start, until the task is destroyed. Destruction wakes
// the wait at once; a run in progress is finished first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brask {

class PeriodicTask {
 public:
  PeriodicTask(std::chrono::nanoseconds interval, std::function<void()> run) {
    thread_ = std::thread([this, interval, run = std::move(run)] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        if (cv_.wait_for(lock, interval, [this] { return stop_; })) break;
        lock.unlock();
        run();
        lock.lock();
      }
    });
  }
  ~PeriodicTask() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace brask
