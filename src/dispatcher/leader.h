// Leadership among the replicas of a shared dispatcher: one thread keeps the
// lease (taken when free every two seconds or at once on a notice, renewed
// every five, given up on a stop) and another routes the stored events while
// this replica leads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "dispatcher/state.h"
#include "dispatcher/store.h"

namespace brask::dispatcher {

struct LeaderOptions {
  std::chrono::milliseconds ttl{15000};        // the lease's life from its last renewal
  std::chrono::milliseconds renewEvery{5000};  // how often the leader renews
  std::chrono::milliseconds tryEvery{2000};    // how often the others try to take it
  // A leader that could not renew for ttl − margin steps down before its
  // lease can lapse under another's.
  std::chrono::milliseconds margin{3000};
  // Told on the routing thread after the working copy is loaded, and when
  // the lead ends (lost or given up); for the relay registration and the
  // chat loop, which run only on the leader.
  std::function<void(std::int64_t epoch)> onLead;
  std::function<void()> onLose;
};

class Leader {
 public:
  Leader(Store& store, Dispatcher& d, std::string holder, LeaderOptions opts, log::Logger& log);
  Leader(const Leader&) = delete;
  Leader& operator=(const Leader&) = delete;
  // stop().
  ~Leader();

  void start();
  // Stops routing (the event in hand is finished first, for a short while)
  // and gives the lease up at once so that another replica takes over.
  void stop();
  // The epoch held now; 0 when not leading.
  std::int64_t epoch() const;

 private:
  void leaseLoop();
  void workLoop();
  // Marks a handled event, retrying while the lead lasts; false when it
  // could not.
  bool markHandled(std::int64_t held, std::int64_t id);
  // Ends the lead under `epoch`, if still held, for `why`.
  void lose(std::int64_t epoch, const std::string& why);
  void wait(std::chrono::milliseconds d);

  Store& store_;
  Dispatcher& d_;
  std::string holder_;
  LeaderOptions opts_;
  log::Logger& log_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t epoch_ = 0;  // the lease held now
  bool kicked_ = false;     // events may be waiting
  bool stopping_ = false;
  bool working_ = false;  // the routing thread handles an event
  std::thread lease_;
  std::thread work_;
};

}  // namespace brask::dispatcher
