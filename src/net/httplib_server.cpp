// The HTTP server behind core/http.h, over cpp-httplib.
//
// httplib parses requests and writes answers; the accept loop, the threads
// and the connections are our own. httplib's listen() runs connections on a
// fixed pool, which a few long-lived streams or blocked handlers would use
// up, and it has no way to end idle keep-alive connections at shutdown. So
// each connection gets its own thread here, reads go through a stream of our
// own with time-outs, and shutdown can wake every idle connection at once.

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/error.h"
#include "core/http.h"
#include "net/net_internal.h"

namespace brask::http::net {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client has this long to send a whole request (head and body) once it
// began one, so a slow sender cannot hold a thread for long.
constexpr std::chrono::milliseconds kReadTimeout = 30s;
// A client that stops reading an answer is dropped after this long.
constexpr std::chrono::milliseconds kWriteTimeout = 30s;
// An idle keep-alive connection is closed after this long.
constexpr std::chrono::milliseconds kIdleTimeout = 60s;
constexpr std::size_t kKeepAliveMax = 1000;
// How long destroying a server waits for its connection threads.
constexpr std::chrono::milliseconds kCloseWait = 5s;

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

// Waits until fd is ready for `events`; false on time-out or error.
bool waitFd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  auto until = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void addressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; name them
      // as Go does, in plain IPv4 form.
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    }
    port = ntohs(a.sin6_port);
  }
  ip = buf;
}

// One accepted connection as httplib reads and writes it, with time-outs on
// every wait and a small read buffer (httplib reads header lines bytewise).
class ConnStream final : public httplib::Stream {
 public:
  explicit ConnStream(int fd) : fd_(fd) {}

  bool hasBuffered() const { return pos_ < len_; }

  // Starts the clock on reading the next request.
  void beginRequest() { readDeadline_ = Clock::now() + kReadTimeout; }

  bool is_readable() const override { return hasBuffered() || waitFd(fd_, POLLIN, readLeft()); }

  bool is_writable() const override { return waitFd(fd_, POLLOUT, kWriteTimeout) && peerOpen(); }

  ssize_t read(char* ptr, size_t size) override {
    if (!hasBuffered()) {
      ssize_t n = recvSome(buf_, sizeof buf_);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // A peer that closed its end still accepts the first write after it;
    // look first so that a stream learns at once that its client has gone.
    if (!peerOpen()) return -1;
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFd(fd_, POLLOUT, kWriteTimeout)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  ssize_t recvSome(char* dst, std::size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, dst, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFd(fd_, POLLIN, readLeft())) return -1;
    }
  }

  std::chrono::milliseconds readLeft() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(readDeadline_ - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }

  // False once the peer closed or reset the connection. Unread request
  // bytes (a pipelined request) mean it is still there.
  bool peerOpen() const {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n <= 0) return n == 0;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    char c;
    ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return true;
    if (r == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  int fd_;
  Clock::time_point readDeadline_ = Clock::now() + kReadTimeout;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct Core;

// httplib's request parsing and answer writing, driven per request by our
// connection loop.
class Engine final : public httplib::Server {
 public:
  explicit Engine(Core& core);

  bool serveOne(httplib::Stream& strm, bool closeAfter, bool& closed) {
    return process_request(strm, closeAfter, closed, [](httplib::Request& req) {
      // Answers go out as written: no compression, which would hold back
      // flushed stream data, and no byte ranges, which plain handlers
      // never promise.
      req.headers.erase("Accept-Encoding");
      req.ranges.clear();
    });
  }

  // httplib treats a provider-driven answer as cut short once this is no
  // longer a socket; it stays set while any connection may still stream.
  void setListenSocket(int fd) { svr_sock_ = fd; }
};

// Everything the server's threads share. Connection threads hold it by
// shared_ptr, so a handler that never returns cannot outlive it.
struct Core : std::enable_shared_from_this<Core> {
  Core() : engine(*this) {}

  ~Core() {
    engine.setListenSocket(-1);
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  Engine engine;

  std::shared_mutex routesMu;
  std::unordered_map<std::string, Handler> routes;

  std::mutex mu;
  std::condition_variable cv;  // any change below
  bool stopping = false;
  std::atomic<bool> stopFlag{false};
  // Streams wait on their own signal, fired only by shutdown: a signal shared
  // with request bookkeeping would wake every open stream on every request.
  std::mutex stopMu;
  std::condition_variable stopCv;
  std::unordered_map<int, bool> conns;  // fd -> idle between requests
  int active = 0;                       // requests being served
  int listenFd = -1;
  int wakeFd = -1;
  int port = 0;
  std::string listenAddr;
  bool serving = false;

  Handler route(const std::string& path) {
    std::shared_lock lock(routesMu);
    auto it = routes.find(path);
    return it == routes.end() ? Handler() : it->second;
  }

  void dispatch(const httplib::Request& req, httplib::Response& res);
  Result<void> serve();
  void connLoop(int fd);
  void spawnConn(int fd);
  // Begins the shutdown; `closeActive` also cuts running requests off.
  void beginStop(bool closeActive);
  bool waitStopped(Clock::time_point until);
};

class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, Core& core) : sink_(sink), core_(core) {}

  bool write(std::string_view data) override {
    if (gone_) return false;
    // httplib takes an empty chunk for the end of the answer.
    if (data.empty()) return flush();
    if (!sink_.write(data.data(), data.size())) gone_ = true;
    return !gone_;
  }

  // Every write goes out as its own chunk at once, so flushing only has to
  // tell whether the client is still there.
  bool flush() override {
    if (!gone_ && !sink_.is_writable()) gone_ = true;
    return !gone_;
  }

  bool stopping() const override { return core_.stopFlag.load(); }

  bool waitStop(std::chrono::milliseconds d) override {
    std::unique_lock lock(core_.stopMu);
    return core_.stopCv.wait_for(lock, d, [this] { return core_.stopFlag.load(); });
  }

 private:
  httplib::DataSink& sink_;
  Core& core_;
  bool gone_ = false;
};

Engine::Engine(Core& core) {
  // Routing is ours (exact paths, any method); httplib only hands over.
  httplib::Server::Handler all = [&core](const httplib::Request& req, httplib::Response& res) {
    core.dispatch(req, res);
  };
  Get(".*", all);  // GET and HEAD
  Post(".*", all);
  Put(".*", all);
  Patch(".*", all);
  Delete(".*", all);
  Options(".*", all);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
  set_keep_alive_max_count(kKeepAliveMax);
}

void Core::dispatch(const httplib::Request& req, httplib::Response& res) {
  ServerRequest sr;
  sr.method = req.method;
  sr.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) sr.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib files the peer's address among the headers; it is no header.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    sr.headers.emplace_back(k, v);
  }
  sr.body = req.body;
  if (!req.remote_addr.empty()) sr.remoteAddr = joinHostPort(req.remote_addr, req.remote_port);

  ServerResponse out;
  if (Handler h = route(sr.path)) {
    try {
      out = h(sr);
    } catch (...) {
      out = ServerResponse::text(500, "Internal Server Error\n");
    }
  } else {
    // Go's ServeMux answer for an unknown path.
    out = ServerResponse::text(404, "404 page not found\n");
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }

  res.status = out.status;
  std::string contentType;
  for (auto& [k, v] : out.headers) {
    if (contentType.empty() && strcasecmp(k.c_str(), "Content-Type") == 0) {
      contentType = v;
      continue;
    }
    res.set_header(k, v);
  }
  if (out.stream) {
    res.set_chunked_content_provider(contentType.empty() ? "text/plain; charset=utf-8" : contentType,
                                     [this, fn = std::move(out.stream)](size_t, httplib::DataSink& sink) {
                                       SinkWriter w(sink, *this);
                                       try {
                                         fn(w);
                                       } catch (...) {
                                         return false;  // cut the answer off rather than end it cleanly
                                       }
                                       sink.done();
                                       return true;
                                     });
    return;
  }
  if (!contentType.empty())
    res.set_header("Content-Type", contentType);
  else if (!out.body.empty())
    res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(out.body);
}

Result<void> Core::serve() {
  {
    std::lock_guard lock(mu);
    if (listenFd < 0 && !stopping) return fail("serve: server is not bound");
    if (serving) return fail("serve: server is already serving");
    if (stopping) return {};
    serving = true;
  }
  Result<void> result;
  while (true) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(Error::fromErrno("accept tcp", listenAddr, errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: back off as Go does.
        std::this_thread::sleep_for(10ms);
        continue;
      }
      result = fail(Error::fromErrno("accept tcp", listenAddr, err));
      break;
    }
    spawnConn(c);
  }
  std::lock_guard lock(mu);
  ::close(listenFd);
  listenFd = -1;
  serving = false;
  cv.notify_all();
  return result;
}

void Core::spawnConn(int fd) {
  // httplib writes an answer's head and body separately; with Nagle's
  // algorithm the body would wait for the peer's delayed ACK.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  {
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    conns[fd] = true;
  }
  try {
    std::thread([self = shared_from_this(), fd] { self->connLoop(fd); }).detach();
  } catch (...) {
    std::lock_guard lock(mu);
    conns.erase(fd);
    ::close(fd);
    cv.notify_all();
  }
}

void Core::connLoop(int fd) {
  ConnStream strm(fd);
  for (std::size_t served = 0; served < kKeepAliveMax; served++) {
    // Idle: wait for the next request. Shutdown wakes this wait by shutting
    // the socket down.
    if (!strm.hasBuffered() && !waitFd(fd, POLLIN, kIdleTimeout)) break;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      conns[fd] = false;
      active++;
    }
    bool closed = false;
    strm.beginRequest();
    bool ok = engine.serveOne(strm, served + 1 == kKeepAliveMax, closed);
    bool stop;
    {
      std::lock_guard lock(mu);
      conns[fd] = true;
      active--;
      stop = stopping;
      cv.notify_all();
    }
    if (!ok || closed || stop) break;
  }
  {
    std::lock_guard lock(mu);
    conns.erase(fd);
    cv.notify_all();
  }
  // Closed only now, after leaving `conns`, so that shutdown never touches
  // a descriptor number that was reused.
  ::close(fd);
}

void Core::beginStop(bool closeActive) {
  std::lock_guard lock(mu);
  stopping = true;
  stopFlag = true;
  for (const auto& [fd, idle] : conns)
    if (idle || closeActive) ::shutdown(fd, SHUT_RDWR);
  if (wakeFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }
  if (!serving && listenFd >= 0) {
    ::close(listenFd);
    listenFd = -1;
  }
  cv.notify_all();
  {
    // Taken so a stream between its check and its wait cannot miss this.
    std::lock_guard stopLock(stopMu);
  }
  stopCv.notify_all();
}

bool Core::waitStopped(Clock::time_point until) {
  std::unique_lock lock(mu);
  return cv.wait_until(lock, until, [this] { return active == 0 && !serving; });
}

class HttplibServer final : public Server {
 public:
  HttplibServer() : core_(std::make_shared<Core>()) {}

  ~HttplibServer() override {
    // Go's Server.Close: every connection ends now, running or not.
    core_->beginStop(/*closeActive=*/true);
    auto until = Clock::now() + kCloseWait;
    std::unique_lock lock(core_->mu);
    core_->cv.wait_until(lock, until, [this] { return core_->conns.empty() && !core_->serving; });
  }

  void handle(std::string path, Handler handler) override {
    std::unique_lock lock(core_->routesMu);
    core_->routes[std::move(path)] = std::move(handler);
  }

  Result<void> bind(const std::string& host, int port) override {
    std::string addr = joinHostPort(host, port);
    {
      std::lock_guard lock(core_->mu);
      if (core_->listenFd >= 0) return fail("listen tcp " + addr + ": server is already bound");
      if (core_->stopping) return fail("listen tcp " + addr + ": server is shut down", ErrorKind::closed);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    // No host: every interface, IPv6 and IPv4 alike, as Go listens on ":port".
    int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0 || list == nullptr) return fail("listen tcp: lookup " + host + ": no such host");
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);

    // For a name, Go listens on its first IPv4 address; for no host, on the
    // dual-stack wildcard when the machine has IPv6.
    const addrinfo* pick = nullptr;
    for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
      bool want = host.empty() ? ai->ai_family == AF_INET6 : ai->ai_family == AF_INET;
      if (want) {
        pick = ai;
        break;
      }
    }
    if (pick == nullptr) pick = list;

    int fd = -1;
    for (const addrinfo* ai = pick; ai != nullptr; ai = host.empty() ? ai->ai_next : nullptr) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd >= 0) {
        pick = ai;
        break;
      }
      if (!host.empty()) break;
    }
    if (fd < 0) return fail(Error::fromErrno("listen tcp", addr + ": socket", errno));
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (pick->ai_family == AF_INET6 && host.empty()) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("listen tcp", addr + ": bind", err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("listen tcp", addr + ": listen", err));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("listen tcp", addr + ": eventfd", err));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::string ip;
    int bound = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, bound);

    std::lock_guard lock(core_->mu);
    core_->listenFd = fd;
    core_->wakeFd = wake;
    core_->port = bound;
    core_->listenAddr = joinHostPort(host, bound);
    core_->engine.setListenSocket(fd);
    return {};
  }

  int port() const override {
    std::lock_guard lock(core_->mu);
    return core_->port;
  }

  Result<void> serve() override {
    auto core = core_;  // serve may outlast this object on another thread
    return core->serve();
  }

  Result<void> shutdown(std::chrono::milliseconds deadline) override {
    auto until = Clock::now() + deadline;
    core_->beginStop(/*closeActive=*/false);
    if (!core_->waitStopped(until)) return fail("context deadline exceeded", ErrorKind::timeout);
    return {};
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Server> makeHttplibServer() {
  // httplib's constructor ignores SIGPIPE for the whole process, which child
  // processes would inherit. Our sockets never raise it (every send passes
  // MSG_NOSIGNAL), so put back whatever the program had.
  struct sigaction old {};
  ::sigaction(SIGPIPE, nullptr, &old);
  auto server = std::make_unique<HttplibServer>();
  ::sigaction(SIGPIPE, &old, nullptr);
  return server;
}

}  // namespace brask::http::net
