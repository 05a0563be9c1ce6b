// Background tasks the dispatcher starts (queue drains) and joins on
// shutdown, so that none of them outlives the record it works on.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace brask::dispatcher {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task still running.
  ~TaskGroup();

  // Runs `fn` on a thread of its own. Once close() was called nothing is
  // started and false is returned.
  bool spawn(std::function<void()> fn);

  // Refuses new tasks from now on and waits until every running task,
  // including any a task started meanwhile, has returned.
  void close();

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  void reapLocked();

  std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace brask::dispatcher
