// A Matrix homeserver for the sync loop's tests: whoami, /sync with scripted
// answers, and room joins, on 127.0.0.1. Every request is recorded with its
// raw path and query; requests without the expected bearer token get 401.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_relay.h"

namespace brask::fakes {

class FakeMatrix {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  explicit FakeMatrix(std::string token = "tok", std::string userID = "@bot:example.org");
  ~FakeMatrix();
  FakeMatrix(const FakeMatrix&) = delete;
  FakeMatrix& operator=(const FakeMatrix&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"

  // The whoami answer (default 200 {"user_id":<userID>}).
  void setWhoami(int status, std::string body);
  // Queues the answer to the next /sync. When the queue is empty a sync waits
  // up to idleWait for one, then answers {"next_batch":<its since>}, so the
  // loop keeps polling without moving on.
  void pushSync(int status, std::string body);
  std::chrono::milliseconds idleWait{50};
  // The answer to a join of `roomID` (default 200 {"room_id":…}).
  void setJoin(const std::string& roomID, int status, std::string body);

  std::vector<RecordedRequest> requests() const;
  // Recorded requests whose unescaped path starts with `prefix`.
  std::vector<RecordedRequest> requestsTo(const std::string& prefix) const;
  // Waits until `cond` holds over the recorded requests, at most `limit`.
  bool waitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `n` syncs have been answered from the script or idly.
  bool waitForSyncs(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string token_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::size_t syncsAnswered_ = 0;
  Answer whoami_;
  std::deque<Answer> syncs_;
  std::map<std::string, Answer> joins_;
};

// A /sync answer body: next_batch, joined rooms with their timeline events
// (each a JSON object text) and invited rooms.
std::string syncBody(const std::string& nextBatch, const std::map<std::string, std::vector<std::string>>& joined = {},
                     const std::vector<std::string>& invited = {});
// An m.room.message event.
std::string textEvent(const std::string& sender, const std::string& body, const std::string& msgtype = "m.text");

}  // namespace brask::fakes
