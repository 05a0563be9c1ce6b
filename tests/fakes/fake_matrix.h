// A Matrix homeserver for the sync loop's tests: whoami, /sync with scripted
// answers, and room joins, on a FakeServer at 127.0.0.1. Every request is
// recorded with its raw path and query; requests without the expected bearer
// token get 401; any other route is a problem of the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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

  std::string url() const { return server_.url(); }  // "http://127.0.0.1:PORT"

  // The whoami answer (default 200 {"user_id":<userID>}).
  void setWhoami(int status, std::string body);
  // Queues the answer to the next /sync. When the queue is empty a sync waits
  // up to idleWait for one, then answers {"next_batch":<its since>}, so the
  // loop keeps polling without moving on.
  void pushSync(int status, std::string body);
  std::chrono::milliseconds idleWait{50};
  // The answer to a join of `roomID` (default 200 {"room_id":…}).
  void setJoin(const std::string& roomID, int status, std::string body);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Recorded requests whose unescaped path starts with `prefix`.
  std::vector<RecordedRequest> requestsTo(const std::string& prefix) const;
  // Waits until `cond` holds over the recorded requests, at most `limit`.
  bool waitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return server_.waitFor(cond, limit);
  }
  // Waits until `n` syncs have been answered from the script or idly.
  bool waitForSyncs(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  // The answer to a request with the right token; 401 to any other.
  FakeHandler authorized(std::function<FakeAnswer(const FakeRequest&)> answer) const;
  FakeAnswer sync(const FakeRequest& r);

  std::string token_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::size_t syncsAnswered_ = 0;
  Answer whoami_;
  std::deque<Answer> syncs_;
  std::map<std::string, Answer> joins_;
  FakeServer server_;  // last: it stops before the rest goes
};

// A /sync answer body: next_batch, joined rooms with their timeline events
// (each a JSON object text) and invited rooms.
std::string syncBody(const std::string& nextBatch, const std::map<std::string, std::vector<std::string>>& joined = {},
                     const std::vector<std::string>& invited = {});
// An m.room.message event.
std::string textEvent(const std::string& sender, const std::string& body, const std::string& msgtype = "m.text");

}  // namespace brask::fakes
