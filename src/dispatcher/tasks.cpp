#include "dispatcher/tasks.h"

#include <utility>

namespace brask::dispatcher {

TaskGroup::~TaskGroup() { close(); }

void TaskGroup::reapLocked() {
  // Finished threads are joined here rather than detached, so a task never
  // touches the group after the group is gone.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reapLocked();
  Task& task = tasks_.emplace_back();
  task.thread = std::thread([this, &task, fn = std::move(fn)] {
    fn();
    std::lock_guard doneLock(mu_);
    task.done = true;
  });
  return true;
}

void TaskGroup::close() {
  std::list<Task> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    running.swap(tasks_);
  }
  // No task can be added after closed_ is set, so one pass joins them all.
  for (Task& t : running) t.thread.join();
}

}  // namespace brask::dispatcher
