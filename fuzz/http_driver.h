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
    std::size_t off = 0;
    while (off < bytes.size()) {
      // The server may answer and close before it has read everything.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + patience;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  }

  // Checks that GET /healthz is answered 200 within 8 seconds (below
  // libFuzzer's time-out of 10). An answer slower than a second is reported
  // on standard error: on a loaded machine that is the load, not a hang.
  void checkHealthy() {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectLoopback();
    const std::string_view req = "GET /healthz HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n";
    bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    std::string answer;
    std::string end = ok ? "closed" : "send failed";
    char buf[1024];
    while (ok) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::seconds(8) - (std::chrono::steady_clock::now() - start);
      if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0) {
        end = "no answer within 8 s";
        break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) end = std::string("recv: ") + std::strerror(errno);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 200 "), end + ": " + answer);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (took > std::chrono::seconds(1))
      std::fprintf(stderr, "slow /healthz answer: %lld ms\n", static_cast<long long>(took.count()));
  }

 private:
  int connectLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0);
    return fd;
  }

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace brask::fuzz
