#include "support/service_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brask::testing {

NotifySocket::NotifySocket(std::string name) : name_(std::move(name)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name_.data(), std::min(name_.size(), sizeof addr.sun_path - 1));
  if (name_[0] == '@') addr.sun_path[0] = '\0';
  // The length covers just the name, because in an abstract address trailing zero bytes would
  // count as part of it: "@ab" binds with 3 bytes of sun_path, the first of them zero.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error("bind " + name_ + ": " + std::strerror(errno));
  // A 20 ms receive time-out lets read() get back to its deadline check when nothing arrives.
  timeval tv{0, 20'000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  // An abstract name vanishes with its socket, but a file system entry stays until unlinked.
  if (name_[0] == '/') ::unlink(name_.c_str());
}

std::vector<std::string> NotifySocket::read(std::chrono::milliseconds d) {
  std::vector<std::string> got;
  const auto until = std::chrono::steady_clock::now() + d;
  // Runs for the whole of `d` even after a datagram came.
  while (std::chrono::steady_clock::now() < until) {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) got.emplace_back(buf, static_cast<std::size_t>(n));
  }
  seen_.insert(seen_.end(), got.begin(), got.end());
  return got;
}

bool NotifySocket::waitFor(const std::string& state, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Short slices let a match return early. The datagram must equal `state` as a whole, and those
    // taken by earlier reads are not looked at again.
    for (const auto& s : read(std::chrono::milliseconds(50)))
      if (s == state) return true;
  }
  return false;
}

SilentPeer::SilentPeer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, read back below. Nothing calls accept(), so
  // connections wait in the backlog.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error(std::string("silent peer: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SilentPeer::~SilentPeer() { ::close(fd_); }

std::string SilentPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Gate::open() {
  std::lock_guard lock(st_->mu);
  st_->open = true;
  st_->cv.notify_all();
}

fakes::FakeHandler Gate::handler() {
  // The handler holds its own reference to the state, so it stays valid after the Gate is
  // destroyed.
  return [st = st_](const fakes::FakeRequest&) {
    std::unique_lock lock(st->mu);
    // The predicate makes an already open gate pass at once and ignores spurious wake-ups.
    st->cv.wait_for(lock, std::chrono::seconds(30), [&st] { return st->open; });
    return fakes::FakeAnswer::text(200, "");
  };
}

http::Response getOnceServed(const std::string& url, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto client = http::newClient({std::chrono::seconds(2)});
  http::Request req;
  req.url = url;
  while (std::chrono::steady_clock::now() < until) {
    if (auto r = client->send(req)) return *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::vector<int> childPids(int pid) {
  std::vector<int> out;
  std::error_code ec;
  // The kernel lists children under the thread that created them, so each task is visited. With
  // the error code, a missing process gives an empty list instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    int child;
    while (f >> child) out.push_back(child);
  }
  return out;
}

bool processAlive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The line reads "42 (name) S ...", and the name may itself hold spaces or ")", so the state
  // letter is found two places after the last ")".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string commandLine(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // Arguments end in a zero byte: "sleep\05\0" becomes "sleep 5 ", and the last space is then
  // dropped.
  std::replace(s.begin(), s.end(), '\0', ' ');
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace brask::testing
