/*
 * Blocking TCP sockets on the loopback address, with poll() supplying the time limits on reads.
 * Bytes received on a connection gather in one buffer that is never emptied, so a read returns
 * everything since the connect, not just the news. The one-shot status helpers open a connection,
 * send a request and parse the first status line from that buffer.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace brask::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

RawConn::RawConn(int port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // The source port stays 0, so the kernel picks a free one and only the address is fixed.
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
    // otherwise end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConn::readUntil(std::string_view text, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  // An empty `text` would be found at position 0 at once, so it is tested first and means reading
  // until close or limit.
  while (!closed_ && (text.empty() || got_.find(text) == std::string::npos)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got_.append(buf, static_cast<std::size_t>(n));
  }
  return got_;
}

std::string RawConn::readUntilClosed(std::chrono::milliseconds limit) { return readUntil("", limit); }

bool RawConn::peerHasClosed() {
  while (!closed_) {
    char buf[65536];
    // Bytes still queued come before the end of stream, so they are moved to the buffer until
    // recv() reports either nothing pending or the close.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closed_ = true;
  }
  return closed_;
}

int countAnswers(std::string_view raw) {
  int n = 0;
  for (std::size_t at = raw.find("HTTP/1."); at != std::string_view::npos; at = raw.find("HTTP/1.", at + 1)) {
    // In "HTTP/1.1 100" the code starts 9 characters after the "H".
    if (raw.substr(at + 9, 3) != "100") n++;
  }
  return n;
}

int rawGetStatus(int port, std::string_view path, std::chrono::milliseconds limit) {
  return rawRequestStatus(
      port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limit);
}

int rawRequestStatus(int port, std::string_view req, std::chrono::milliseconds limit, const char* source) {
  RawConn c(port, source);
  if (!c.connected()) return 0;
  if (!c.send(req)) return 0;
  std::string got = c.readUntil("\r\n", limit);
  // Nine characters of "HTTP/1.1 " and three digits make 12; a time-out can leave less than that.
  if (got.size() < 12 || !got.starts_with("HTTP/1.")) return 0;
  return std::stoi(got.substr(9, 3));
}

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    // Skips "." and ".."; the other entries are one per thread.
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

}  // namespace brask::testing
