// A raw TCP client for the servers' hostile-client tests: what a broken or
// malicious peer sends is written byte for byte, and what comes back is read
// as it arrives, so framing, time-outs and closes can be seen.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brask::testing {

class RawConn {
 public:
  // Connects to 127.0.0.1:port from the address `source` (another loopback
  // address such as 127.0.0.2 plays a client on another host);
  // connected() tells whether it worked.
  explicit RawConn(int port, const char* source = "127.0.0.1");
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes all of `data`; false when the server closed or reset.
  bool send(std::string_view data);
  // Reads until the server closes the connection or `limit` passes; what
  // arrived is returned either way. closedByPeer() tells which happened.
  std::string readUntilClosed(std::chrono::milliseconds limit);
  // Reads until `text` has arrived (or the server closed, or `limit`).
  std::string readUntil(std::string_view text, std::chrono::milliseconds limit);
  bool closedByPeer() const { return closed_; }
  // True when the server has closed the connection by now (EOF or reset
  // pending), without waiting.
  bool peerHasClosed();

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string got_;
};

// The number of answers ("HTTP/1.x NNN" status lines) in `raw`, interim 100
// answers left out. The bodies in `raw` must not hold "HTTP/1.".
int countAnswers(std::string_view raw);

// One request over a fresh connection, "Connection: close": the status of
// the answer, or 0 when none came within `limit`.
int rawGetStatus(int port, std::string_view path, std::chrono::milliseconds limit);

// Sends `request` as it stands over a fresh connection from `source`: the
// status of the answer, or 0 when none came within `limit`. The request
// should ask the server to close the connection.
int rawRequestStatus(int port, std::string_view request, std::chrono::milliseconds limit,
                     const char* source = "127.0.0.1");

// The threads of this process, from /proc/self/task.
int threadCount();

}  // namespace brask::testing
