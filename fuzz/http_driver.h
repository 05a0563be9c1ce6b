// Raw bytes against a service's real HTTP server: the server of the network
// module (as the services run it) on 127.0.0.1 with a service's handlers,
// and a client that writes one input on a fresh connection, half-closes it
// and reads until the server closes. After each input the server must still
// answer /healthz: bad input may end its own connection, never the service.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/http.h"
#include "fuzz.h"

namespace brask::fuzz {

class ServerUnderTest {
 public:
  // `routes` installs the service's handlers on the server.
  explicit ServerUnderTest(const std::function<void(http::Server&)>& routes) {
    auto server = http::newServer();
    FUZZ_CHECK(server.has_value(), server ? "" : server.error().message());
    server_ = std::move(*server);
    routes(*server_);
    auto bound = server_->bind("127.0.0.1", 0);
    FUZZ_CHECK(bound.has_value(), bound ? "" : bound.error().message());
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // Stops the server, waiting a few seconds for requests still running.
  ~ServerUnderTest() {
    (void)server_->shutdown(std::chrono::seconds(5));
    thread_.join();
  }

  // Sends `bytes` on a new connection, half-closes it and returns what came
  // back once the server closed. A connection the server keeps open (a
  // stream) is cut after `patience`.
  std::string exchange(std::string_view bytes, std::chrono::milliseconds patience = std::chrono::milliseconds(500)) {
    const int fd = connectLoopback();
    // The server may answer and close before it has read everything.
    sendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    readUntilClosed(fd, std::chrono::steady_clock::now() + patience, answer);
    ::close(fd);
    return answer;
  }

  // Checks that GET /healthz is answered 200 within 8 seconds (below
  // libFuzzer's time-out of 10). An answer slower than a second is reported
  // on standard error: on a loaded machine that is the load, not a hang.
  void checkHealthy() {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectLoopback();
    std::string answer;
    std::string end = sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n")
                          ? readUntilClosed(fd, start + std::chrono::seconds(8), answer)
                          : "send failed";
    ::close(fd);
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 200 "), end + ": " + answer);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (took > std::chrono::seconds(1))
      std::fprintf(stderr, "slow /healthz answer: %lld ms\n", static_cast<long long>(took.count()));
  }

 private:
  // libFuzzer's time-out alarm interrupts system calls of whichever thread
  // it lands on; every call here starts again after EINTR.
  int connectLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // Interrupted, the connection goes on being made: wait for it.
      FUZZ_CHECK(errno == EINTR, std::strerror(errno));
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0) FUZZ_CHECK(errno == EINTR, std::strerror(errno));
      int err = 0;
      socklen_t len = sizeof err;
      FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0, std::strerror(err));
    }
    return fd;
  }

  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what arrives to `out` until the server closes or `until`
  // passes; says which.
  static std::string readUntilClosed(int fd, std::chrono::steady_clock::time_point until, std::string& out) {
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "no answer in time";
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::string("poll: ") + std::strerror(errno);
      if (ready == 0) continue;  // the deadline is checked above
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string("recv: ") + std::strerror(errno);
      if (n == 0) return "closed";
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace brask::fuzz
