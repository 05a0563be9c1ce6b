// A stand-in for the webhook relay (and for any peer that only needs to
// record what it was sent, such as the dispatcher's slot endpoints): an HTTP
// server on 127.0.0.1 that records every request and answers each one with
// the status and body a test sets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace brask::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, still escaped, without the query
  std::string query;  // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
};

// Returns once `server`'s accept loop runs.
void waitRunning(const httplib::Server& server);

// Splits a raw request target into path and query.
std::pair<std::string, std::string> splitTarget(const std::string& target);

class FakeRelay {
 public:
  FakeRelay();  // listening on 127.0.0.1 at a free port
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  // The answer to every later request (default 200 with an empty body).
  void respond(int status, std::string body);
  std::vector<RecordedRequest> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  std::string body_;
};

}  // namespace brask::fakes
