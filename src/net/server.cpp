// The HTTP server behind core/http.h.
//
// Connections wait for requests in an epoll set, without a thread each. A
// worker thread takes a ready connection from the set, reads the request,
// runs its handler, writes the answer and puts the connection back; one
// worker serves a whole load of short requests without a thread switch
// between them. Handlers may block and streams may run for hours, so the
// serving thread (the one in serve()) watches: when no worker is free and
// one has been held by a request for kBlockedAfter, it starts another.
// Under load, as many workers as the machine has cores take requests side
// by side, as a server of one process per core would. Workers beyond that
// end as soon as another is free, and those beyond one once they have been
// idle a while. So any number of requests
// run at once, and a blocked handler or an open stream never keeps /healthz
// waiting longer than that.
//
// Requests are read by RequestParser (request_parser.h), which knows no
// sockets; this file is the connection engine around it. A request head is
// taken as it arrives, so slow senders cost no thread; a body is read by the
// worker that took its head, within the route's limit and the request's
// time, and anything wrong gets one error answer before the connection is
// closed. Memory is bounded twice over: each body by its route's limit, and
// the bodies of all connections together by maxBufferedBytes, past which a
// new body gets a 503 before it is read. Streams (routes marked so) count
// against their own cap, which leaves connections free for short requests.
//
// The answers are written as the services have always written them: status
// line, headers sorted by name (Keep-Alive or Connection among them, and
// Accept-Ranges for HEAD), then the body, or chunks for a stream (for an
// HTTP/1.0 client, the stream as it is, ended by closing the connection).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "core/fd.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/thread_annotations.h"
#include "net/net_internal.h"
#include "net/request_parser.h"

namespace brask::http::net {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeepAliveMax = 1000;
// How long destroying a server waits for its connections to close.
constexpr std::chrono::milliseconds kCloseWait = 5s;
// After an error answer the connection is closed for writing and what the
// client still sends is read and dropped for a moment, so that the kernel
// does not answer those bytes with a reset that destroys the error answer
// before the client has read it.
constexpr std::chrono::milliseconds kLingerTime = 500ms;
constexpr std::size_t kLingerBytes = 256 * 1024;
// A worker held by one request this long counts as blocked: when no worker
// is free, the serving thread then starts another. It looks this often
// while none is free.
constexpr std::chrono::milliseconds kBlockedAfter = 10ms;
constexpr std::chrono::milliseconds kWatchTick = 5ms;
// ... and keeps looking this long after a worker was last free, so that a
// busy server does not have to wake it for every request.
constexpr std::chrono::milliseconds kWatchLinger = 200ms;
// The serving loop calls ServerOptions::onHeartbeat this often.
constexpr std::chrono::milliseconds kHeartbeat = 500ms;
// A worker beyond the first that has had nothing to do this long ends.
constexpr int kWorkerIdleMs = 10000;
// Workers started for load alone, before any request counts as blocked: one
// a core, up to this many.
constexpr unsigned kMaxLoadWorkers = 8;

int loadWorkers() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoadWorkers)); }

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::chrono::milliseconds leftUntil(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Waits until fd is ready for `events`; false on time-out or error.
bool waitFd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  auto until = Clock::now() + timeout;
  while (true) {
    int n = ::poll(&p, 1, static_cast<int>(leftUntil(until).count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Sends all of `data`, waiting at most `timeout` whenever the socket is full.
bool sendAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!waitFd(fd, POLLOUT, timeout)) return false;
  }
  return true;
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

// The reason phrase of a status line.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocol";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choice";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "unused";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Internal Server Error";
  }
}

// The whole answer to a request refused before any handler saw it.
std::string errorAnswer(int status) {
  // 413 keeps its older name here, as the refusals have always been worded.
  const char* reason = status == 413 ? "Request Entity Too Large" : reasonPhrase(status);
  std::string body = std::to_string(status) + " " + reason;
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A route as registered.
struct Route {
  std::string path;
  Handler handler;
  RouteOptions opts;
};

// What reading one request gave.
struct ReadResult {
  enum class Kind { request, incomplete, gone, refused };
  Kind kind = Kind::gone;
  int status = 0;                      // refused: the status of the one answer; request: of the answer given
  ServerRequest request;               // what the handler sees; refused: as far as it was read
  std::shared_ptr<const Route> route;  // none: unrouted
  bool http10 = false;                 // an HTTP/1.0 request line
  bool close = false;                  // a Connection token "close"
  bool keepAlive = false;              // a Connection token "keep-alive"
};

// Receives up to `room` bytes into `dst`: how many, 0 when none are there
// yet and `until` is min() (do not wait), -1 on the peer's end, an error or
// the deadline.
ssize_t recvSome(int fd, char* dst, std::size_t room, Clock::time_point until) {
  while (true) {
    ssize_t n = ::recv(fd, dst, room, MSG_DONTWAIT);
    if (n > 0) return n;
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (until == Clock::time_point::min()) return 0;
    auto left = leftUntil(until);
    if (left.count() == 0 || !waitFd(fd, POLLIN, left)) return -1;
  }
}

// False once the peer closed or reset the connection. Unread request bytes
// (a pipelined request) mean it is still there.
bool peerOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n <= 0) return n == 0;
  if (p.revents & (POLLERR | POLLNVAL)) return false;
  char c;
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return true;
  if (r == 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Closes a connection after an error answer: no more writing, and what the
// client still sends is dropped for a moment (see kLingerTime).
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + kLingerTime;
  std::size_t dropped = 0;
  char tmp[4096];
  while (dropped < kLingerBytes && waitFd(fd, POLLIN, leftUntil(until))) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (n > 0) dropped += static_cast<std::size_t>(n);
  }
}

// False only when the thread is known to be running or waiting for a core:
// a worker that has held a request long only because the machine is busy is
// not blocked, and another worker would only add to the load.
bool threadSleeps(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  auto data = fs::readFile(path);
  if (!data) return true;
  // "tid (comm) S ...": the state follows the last ')'.
  std::string_view stat = *data;
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return true;
  return stat[paren + 2] != 'R';
}

// One client connection. The worker that took it from the epoll set owns
// the reader and the counters; the fields below `mu` belong to Core::mu.
struct Conn {
  Conn(UniqueFd f, const ServerOptions& opts, std::string remote, Clock::time_point now)
      : fd(std::move(f)),
        remoteAddr(std::move(remote)),
        parser(opts.maxHeaderBytes, std::min(opts.maxBodyBytes, kMaxBodyBytes)),
        begun(now),
        since(now) {}

  const UniqueFd fd;  // closed with the record, once it has left Core::conns
  const std::string remoteAddr;
  RequestParser parser;
  std::size_t served = 0;
  Clock::time_point begun;   // the start of the request being read
  std::size_t reserved = 0;  // of Core::buffered, for the body being read

  // A connection waits for a request (idle), receives one (reading), or
  // runs one (active). Pushing one out to make room takes the one that has
  // waited longest, idle before reading; running requests are never cut.
  enum class State { idle, reading, active };
  State state = State::idle;
  Clock::time_point since;     // of the state
  Clock::time_point deadline;  // while in the epoll set: when it is cut off
  bool owned = false;          // a worker has it
  pid_t worker = 0;            // ... that thread
  bool pushedOut = false;
  bool expired = false;
};

// Everything the server's threads share. Workers hold it by shared_ptr, so
// a handler that never returns cannot outlive it.
struct Core : std::enable_shared_from_this<Core> {
  explicit Core(const ServerOptions& o)
      : opts(o),
        keepAlive("timeout=" +
                  std::to_string(
                      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(o.idleTimeout).count())) +
                  ", max=" + std::to_string(kKeepAliveMax)) {}

  const ServerOptions opts;
  const std::string keepAlive;  // the Keep-Alive header's value
  const int coreWorkers = loadWorkers();

  std::shared_mutex routesMu;
  std::unordered_map<std::string, std::shared_ptr<const Route>> routes GUARDED_BY(routesMu);

  // Request bodies held across all connections (ServerOptions::maxBufferedBytes).
  std::atomic<std::size_t> buffered{0};
  // Streams running, against streamCap.
  std::atomic<std::size_t> streams{0};
  const std::size_t streamCap =
      std::min(opts.maxStreams, opts.maxConnections - std::min(opts.maxConnections, opts.reservedConnections));

  std::mutex mu ACQUIRED_BEFORE(stopMu);
  std::condition_variable cv;  // any change below
  bool stopping GUARDED_BY(mu) = false;
  std::atomic<bool> stopFlag{false};
  // Streams wait on their own signal, fired only by shutdown: a signal shared
  // with request bookkeeping would wake every open stream on every request.
  std::mutex stopMu;
  std::condition_variable stopCv;
  std::unordered_map<int, std::unique_ptr<Conn>> conns GUARDED_BY(mu);
  std::size_t held GUARDED_BY(mu) = 0;          // connections not pushed out
  int active GUARDED_BY(mu) = 0;                // connections a worker has: requests being received or served
  int workers GUARDED_BY(mu) = 0;               // worker threads, started or starting
  int idleWorkers GUARDED_BY(mu) = 0;           // of which waiting for a connection
  Clock::time_point lastNoIdle GUARDED_BY(mu);  // when the last free worker was taken
  bool watching GUARDED_BY(mu) = false;         // the serving thread looks at the workers every tick
  // When the serving thread looks next, at the latest.
  Clock::time_point watchUntil GUARDED_BY(mu) = Clock::time_point::max();
  // Set by bind under mu and closed under it; while serving, the serving
  // thread alone polls it, without the lock, and nobody closes it then.
  UniqueFd listenFd;
  // Set by bind under mu before any other thread uses them, and left alone
  // after: read without the lock.
  UniqueFd wakeFd;   // wakes the serving thread
  UniqueFd quitFd;   // in the epoll set once the last connection has gone at shutdown
  UniqueFd epollFd;  // connections waiting for a request
  std::string listenAddr;
  int port GUARDED_BY(mu) = 0;
  bool serving GUARDED_BY(mu) = false;

  std::shared_ptr<const Route> route(const std::string& path) {
    std::shared_lock lock(routesMu);
    auto it = routes.find(path);
    return it == routes.end() ? nullptr : it->second;
  }

  Result<void> serve();
  void acceptAll();
  // Cuts off waiting connections whose time is up and starts a worker when
  // every one is held by a request that takes long; returns how long the
  // serving thread may sleep. mu held.
  int watchLocked(Clock::time_point now) REQUIRES(mu);
  bool startWorker() EXCLUDES(mu);
  // Starts one more worker; false when no thread could be made. mu held.
  bool spawnWorkerLocked() REQUIRES(mu);
  // Called by a worker about to wait on something that lasts (a stream, a
  // body still arriving): starts another worker when none is free, so that
  // the requests behind it are not left to the serving thread's watch,
  // which finds one blocked worker at a time. Streams are capped and bodies
  // bounded by the connections, so this adds no more threads than the watch
  // would, only sooner.
  void keepWorkerFree() EXCLUDES(mu);
  void workerLoop();
  void serveConn(Conn& c);
  // Reads the next request off the connection: incomplete when its head has
  // not all arrived yet, else the request or why there is none. A body is
  // waited for, until the request's time is up.
  ReadResult readRequest(Conn& c);
  // Takes room for `total` body bytes of the connection from the bound on
  // all of them; false when it is not there.
  bool reserve(Conn& c, std::size_t total);
  void unreserve(Conn& c) {
    buffered.fetch_sub(c.reserved);
    c.reserved = 0;
  }
  // Writes the answer to one request and sets its status; false when the
  // connection must close.
  bool answer(Conn& c, ReadResult& got);
  void reportRequest(const Conn& c, const ReadResult& got) {
    if (opts.onRequest)
      opts.onRequest(got.route ? std::string_view(got.route->path) : std::string_view("other"), got.request, got.status,
                     Clock::now() - c.begun);
  }
  // Back into the epoll set, or closed when the server stops.
  void putBack(Conn& c);
  void closeConn(Conn& c) EXCLUDES(mu);
  // Makes room for one more connection by shutting down the one that has
  // waited longest for a request; false when every connection runs one.
  // mu held.
  bool pushOutLocked() REQUIRES(mu);
  void setState(Conn& c, Conn::State state) EXCLUDES(mu) {
    std::lock_guard lock(mu);
    c.state = state;
    c.since = Clock::now();
  }
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd.get(), &one, sizeof one);
  }
  // Begins the shutdown; `closeActive` also cuts running requests off.
  void beginStop(bool closeActive) EXCLUDES(mu);
  bool waitStopped(Clock::time_point until) EXCLUDES(mu);
};

// Writes a streamed answer as chunks, each sent at once; for an HTTP/1.0
// client, which knows no chunks, as it is, the end of the connection ending
// it.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(int fd, Core& core, bool chunked) : fd_(fd), core_(core), chunked_(chunked) {}

  bool write(std::string_view data) override {
    if (gone_) return false;
    // An empty chunk would end the answer.
    if (data.empty()) return flush();
    // A peer that closed its end still accepts the first write after it;
    // look first so that a stream learns at once that its client has gone.
    if (!peerOpen(fd_)) {
      gone_ = true;
      return false;
    }
    const auto t = core_.opts.writeTimeout;
    if (!chunked_) {
      gone_ = !sendAll(fd_, data, t);
      return !gone_;
    }
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string_view head(size, static_cast<std::size_t>(n));
    if (data.size() > kCopyChunkBelow) {
      // A large piece goes out as it is rather than copied.
      gone_ = !(sendAll(fd_, head, t) && sendAll(fd_, data, t) && sendAll(fd_, "\r\n", t));
      return !gone_;
    }
    std::string chunk;
    chunk.reserve(head.size() + data.size() + 2);
    chunk.append(head).append(data).append("\r\n");
    gone_ = !sendAll(fd_, chunk, t);
    return !gone_;
  }

  // Every write goes out at once, so flushing only has to tell whether the
  // client is still there.
  bool flush() override {
    if (!gone_ && !(waitFd(fd_, POLLOUT, core_.opts.writeTimeout) && peerOpen(fd_))) gone_ = true;
    return !gone_;
  }

  bool stopping() const override { return core_.stopFlag.load(); }

  bool waitStop(std::chrono::milliseconds d) override {
    std::unique_lock lock(core_.stopMu);
    return core_.stopCv.wait_for(lock, d, [this] { return core_.stopFlag.load(); });
  }

 private:
  static constexpr std::size_t kCopyChunkBelow = 64 * 1024;
  int fd_;
  Core& core_;
  const bool chunked_;
  bool gone_ = false;
};

ReadResult Core::readRequest(Conn& c) {
  RequestParser& p = c.parser;
  const auto until = c.begun + opts.requestTimeout;
  std::shared_ptr<const Route> routed;  // once the head is in
  bool bodyWait = false;                // keepWorkerFree was called for the body
  auto refused = [&](int status) { return ReadResult{ReadResult::Kind::refused, status, p.request(), routed}; };
  while (true) {
    const auto step = p.parse();
    // A chunked body takes its room as it grows.
    if (p.chunked() && step != RequestParser::Step::refused && !reserve(c, p.bodyRoom())) return refused(503);
    switch (step) {
      case RequestParser::Step::needMore: {
        // A head is taken as far as it has arrived; a body is waited for.
        const auto wait = p.inBody() ? until : Clock::time_point::min();
        ssize_t n = p.receive([&](char* dst, std::size_t room) {
          if (wait == Clock::time_point::min()) return recvSome(c.fd.get(), dst, room, wait);
          // Nothing there yet: this worker is about to wait for the client.
          if (ssize_t got = recvSome(c.fd.get(), dst, room, Clock::time_point::min()); got != 0) return got;
          if (!std::exchange(bodyWait, true)) keepWorkerFree();
          return recvSome(c.fd.get(), dst, room, wait);
        });
        if (n == 0) return {ReadResult::Kind::incomplete};
        if (n < 0) return {};
        continue;
      }
      case RequestParser::Step::refused: return refused(p.status());
      case RequestParser::Step::head: {
        routed = route(p.request().path);
        std::size_t limit = routed && routed->opts.maxBodyBytes > 0 ? routed->opts.maxBodyBytes : opts.maxBodyBytes;
        if (int f = p.beginBody(std::min(limit, kMaxBodyBytes))) return refused(f);
        if (p.hasBody()) {
          if (!p.chunked() && !reserve(c, p.declaredLength())) return refused(503);
          if (p.expectsContinue() && !sendAll(c.fd.get(), "HTTP/1.1 100 Continue\r\n\r\n", opts.writeTimeout))
            return {};
        }
        continue;
      }
      case RequestParser::Step::complete: {
        ReadResult got{ReadResult::Kind::request};
        got.http10 = p.http10();
        got.close = p.wantsClose();
        got.keepAlive = p.wantsKeepAlive();
        got.request = p.take();
        got.route = std::move(routed);
        return got;
      }
    }
  }
}

bool Core::reserve(Conn& c, std::size_t total) {
  if (total <= c.reserved) return true;
  const std::size_t more = total - c.reserved;
  std::size_t now = buffered.load();
  do {
    if (now + more > opts.maxBufferedBytes) return false;
  } while (!buffered.compare_exchange_weak(now, now + more));
  c.reserved = total;
  return true;
}

bool lessFold(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

bool Core::answer(Conn& c, ReadResult& got) {
  const ServerRequest& req = got.request;
  const bool head = req.method == "HEAD";
  bool closeAfter = c.served + 1 >= kKeepAliveMax || got.close || (got.http10 && !got.keepAlive);
  bool stream = false;  // counted against the stream cap
  ServerResponse out;
  if (req.method == "TRACE" || req.method == "CONNECT") {
    out.status = 400;  // no handler serves these methods
  } else if (req.path.find_first_of("\r\n") != std::string::npos) {
    out.status = 404;  // no route holds a line break
  } else if (got.route && got.route->opts.stream && streams.fetch_add(1) >= streamCap) {
    streams.fetch_sub(1);
    // The connections above the cap stay for short requests.
    out = ServerResponse::text(503, "too many streams\n");
    closeAfter = true;
  } else if (got.route) {
    stream = got.route->opts.stream;
    setState(c, Conn::State::active);
    if (stream) keepWorkerFree();
    try {
      out = got.route->handler(req);
    } catch (...) {
      out = ServerResponse::text(500, "Internal Server Error\n");
    }
  } else {
    // Go's ServeMux answer for an unknown path.
    out = ServerResponse::text(404, "404 page not found\n");
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }
  got.status = out.status;
  struct StreamSlot {
    Core& core;
    bool held;
    ~StreamSlot() {
      if (held) core.streams.fetch_sub(1);
    }
  } slot{*this, stream};
  // An HTTP/1.0 client knows no chunks: a stream's end is the connection's.
  if (out.stream && got.http10) closeAfter = true;
  const bool chunked = out.stream && !got.http10;

  // The first Content-Type names the body's type; the other headers go out
  // as the handler gave them, then the server's own. Names or values that
  // hold a line break are left out.
  Headers headers;
  std::string contentType;
  for (auto& [k, v] : out.headers) {
    if (contentType.empty() && equalFold(k, "Content-Type")) {
      contentType = std::move(v);
      continue;
    }
    headers.emplace_back(std::move(k), std::move(v));
  }
  if (out.stream)
    headers.emplace_back("Content-Type", contentType.empty() ? "text/plain; charset=utf-8" : contentType);
  else if (!contentType.empty())
    headers.emplace_back("Content-Type", contentType);
  else if (!out.body.empty())
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  if (closeAfter)
    headers.emplace_back("Connection", "close");
  else
    headers.emplace_back("Keep-Alive", keepAlive);
  if (chunked)
    headers.emplace_back("Transfer-Encoding", "chunked");
  else if (!out.stream)
    headers.emplace_back("Content-Length", std::to_string(out.body.size()));
  if (head) headers.emplace_back("Accept-Ranges", "bytes");
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return lessFold(a.first, b.first); });

  std::string data = "HTTP/1.1 " + std::to_string(out.status) + " " + reasonPhrase(out.status) + "\r\n";
  for (const auto& [k, v] : headers) {
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    data.append(k).append(": ").append(v).append("\r\n");
  }
  data.append("\r\n");
  if (!head && !out.stream) data.append(out.body);
  if (!sendAll(c.fd.get(), data, opts.writeTimeout)) return false;
  if (out.stream && !head) {
    ChunkWriter w(c.fd.get(), *this, chunked);
    try {
      out.stream(w);
    } catch (...) {
      return false;  // cut the answer off rather than end it cleanly
    }
    if (chunked && !sendAll(c.fd.get(), "0\r\n\r\n", opts.writeTimeout)) return false;
  }
  return !closeAfter;
}

void Core::serveConn(Conn& c) {
  bool close = false, linger = false;
  while (true) {
    ReadResult got = readRequest(c);
    if (got.kind == ReadResult::Kind::incomplete) break;
    if (got.kind == ReadResult::Kind::gone) {
      close = true;
      break;
    }
    if (got.kind == ReadResult::Kind::refused) {
      sendAll(c.fd.get(), errorAnswer(got.status), opts.writeTimeout);
      reportRequest(c, got);
      close = linger = true;
      break;
    }
    got.request.remoteAddr = c.remoteAddr;
    bool keep = answer(c, got);
    reportRequest(c, got);
    // The body is gone with the request.
    got.request = ServerRequest{};
    unreserve(c);
    c.served++;
    if (!keep || stopFlag.load()) {
      close = true;
      break;
    }
    if (!c.parser.inRequest()) break;
    // A pipelined request: its time counts from now.
    c.begun = Clock::now();
    setState(c, Conn::State::reading);
  }
  unreserve(c);
  if (linger) lingerClose(c.fd.get());
  if (close)
    closeConn(c);
  else
    putBack(c);
}

void Core::putBack(Conn& c) {
  const bool partial = c.parser.inRequest();
  if (!partial) c.parser.release();
  {
    std::lock_guard lock(mu);
    active--;
    cv.notify_all();
    if (!stopping && !c.pushedOut) {
      auto now = Clock::now();
      c.state = partial ? Conn::State::reading : Conn::State::idle;
      c.since = now;
      // The first request's head is due within the head time-out of the
      // connection's start, later ones within that of their first byte; an
      // idle connection is closed after the idle time-out.
      c.deadline = partial || c.served == 0 ? c.begun + opts.headerTimeout : now + opts.idleTimeout;
      c.owned = false;
      // The serving thread cuts it off when its time is up: it must look
      // by then.
      if (c.deadline < watchUntil) {
        watchUntil = c.deadline;
        wake();
      }
      // Once back in the set another worker may take it at once; it does so
      // under this lock, after this.
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.ptr = &c;
      if (::epoll_ctl(epollFd.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) == 0) return;
      c.owned = true;
    }
    active++;
  }
  closeConn(c);
}

void Core::closeConn(Conn& c) {
  std::unique_ptr<Conn> gone;
  {
    std::lock_guard lock(mu);
    if (c.owned) active--;
    if (!c.pushedOut) held--;
    auto it = conns.find(c.fd.get());
    gone = std::move(it->second);
    conns.erase(it);
    if (stopping && conns.empty()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(quitFd.get(), &one, sizeof one);
    }
    cv.notify_all();
  }
  // Closed only now, after leaving `conns`, so that shutdown never touches
  // a descriptor number that was reused.
  gone.reset();
}

void Core::workerLoop() {
  const pid_t self = ::gettid();
  // Held at the top of every pass.
  std::unique_lock lock(mu);
  while (true) {
    epoll_event ev{};
    const int timeout = idleWorkers > 1 ? kWorkerIdleMs : -1;
    lock.unlock();
    int n = ::epoll_wait(epollFd.get(), &ev, 1, timeout);
    lock.lock();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ev.data.ptr == nullptr) {
      // Nothing to do for a while (one worker always stays), a failure, or
      // the shutdown done.
      bool quit = n < 0 || (n == 0 && idleWorkers > 1) || (n > 0 && stopping && conns.empty());
      if (!quit) continue;
      idleWorkers--;
      workers--;
      cv.notify_all();
      return;
    }
    auto& c = *static_cast<Conn*>(ev.data.ptr);
    idleWorkers--;
    const auto now = Clock::now();
    bool wakeWatcher = false, another = false;
    if (idleWorkers == 0) {
      // The serving thread watches for a request that holds this worker up.
      lastNoIdle = now;
      wakeWatcher = !watching;
      watching = true;
      // Requests keep coming: one worker a core takes them.
      another = workers < coreWorkers && !stopping;
    }
    // Shut down for a time-out, to make room or for the shutdown: closed.
    const bool drop = c.pushedOut || c.expired || stopping;
    c.owned = true;
    c.worker = self;
    active++;
    if (!drop) {
      if (c.served > 0 && !c.parser.inRequest()) c.begun = now;
      c.state = Conn::State::reading;
      c.since = now;
    }
    lock.unlock();
    if (wakeWatcher) wake();
    if (another) startWorker();
    if (drop)
      closeConn(c);
    else
      serveConn(c);
    lock.lock();
    // A worker started for a request that held the others up ends once
    // another is free: a busy machine would otherwise keep every worker it
    // ever started, each taking turns at the requests.
    if (workers > coreWorkers && idleWorkers > 0 && !stopping) {
      workers--;
      cv.notify_all();
      return;
    }
    idleWorkers++;
  }
}

bool Core::spawnWorkerLocked() {
  workers++;
  idleWorkers++;
  try {
    std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
    return true;
  } catch (...) {
    workers--;
    idleWorkers--;
    return false;
  }
}

bool Core::startWorker() {
  std::lock_guard lock(mu);
  return spawnWorkerLocked();
}

void Core::keepWorkerFree() {
  std::lock_guard lock(mu);
  if (idleWorkers == 0 && !stopping) spawnWorkerLocked();
}

int Core::watchLocked(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  bool blocked = false;
  for (auto& [fd, c] : conns) {
    if (c->owned) {
      // Only asked when the answer counts: no worker free, none seen blocked.
      if (!blocked && idleWorkers == 0 && !stopping && c->since + kBlockedAfter <= now)
        blocked = threadSleeps(c->worker);
      continue;
    }
    if (c->pushedOut || c->expired) continue;
    if (c->deadline <= now) {
      // Its worker closes it.
      c->expired = true;
      ::shutdown(fd, SHUT_RDWR);
      continue;
    }
    next = std::min(next, c->deadline);
  }
  watching = idleWorkers == 0 || now - lastNoIdle < kWatchLinger;
  if (blocked) spawnWorkerLocked();
  auto sleep = next == Clock::time_point::max() ? std::chrono::milliseconds(-1)
                                                : std::chrono::ceil<std::chrono::milliseconds>(next - now);
  if (watching && (sleep.count() < 0 || sleep > kWatchTick)) sleep = kWatchTick;
  return static_cast<int>(std::min<long long>(sleep.count(), INT32_MAX));
}

Result<void> Core::serve() {
  {
    std::lock_guard lock(mu);
    if (!listenFd && !stopping) return fail("serve: server is not bound");
    if (serving) return fail("serve: server is already serving");
    if (stopping) return {};
    serving = true;
  }
  Result<void> result;
  if (!startWorker()) result = fail("serve: cannot start a worker thread");
  Clock::time_point lastBeat;
  while (result) {
    if (opts.onHeartbeat && Clock::now() - lastBeat >= kHeartbeat) {
      lastBeat = Clock::now();
      opts.onHeartbeat();
    }
    int timeout;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      timeout = watchLocked(now);
      if (opts.onHeartbeat && (timeout < 0 || timeout > kHeartbeat.count()))
        timeout = static_cast<int>(kHeartbeat.count());
      watchUntil = timeout < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeout);
    }
    pollfd fds[2] = {{listenFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(Error::fromErrno("accept tcp", listenAddr, errno));
      break;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(wakeFd.get(), &count, sizeof count);
      if (stopFlag.load()) break;
    }
    if (fds[0].revents != 0) acceptAll();
    if (!result) break;
  }
  std::lock_guard lock(mu);
  listenFd.reset();
  serving = false;
  cv.notify_all();
  return result;
}

void Core::acceptAll() {
  for (int i = 0; i < 64; i++) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    UniqueFd fd(::accept4(listenFd.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      int err = errno;
      // Out of descriptors or memory for now: back off as Go does.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) std::this_thread::sleep_for(10ms);
      return;
    }
    // The head and body of an answer go out in one write, but a stream's
    // chunks must not wait for the peer's delayed ACK either.
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string ip;
    int peerPort = 0;
    addressOf(ss, ip, peerPort);
    std::unique_lock lock(mu);
    if (stopping) return;
    if (held >= opts.maxConnections && !pushOutLocked()) {
      lock.unlock();
      // Every connection runs a request: say so at once, without waiting
      // on this client.
      std::string busy = errorAnswer(503);
      [[maybe_unused]] auto n = ::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    auto now = Clock::now();
    const int key = fd.get();
    auto conn =
        std::make_unique<Conn>(std::move(fd), opts, ip.empty() ? std::string() : joinHostPort(ip, peerPort), now);
    conn->deadline = now + opts.headerTimeout;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = conn.get();
    if (::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, key, &ev) != 0) continue;
    conns.emplace(key, std::move(conn));
    held++;
  }
}

bool Core::pushOutLocked() {
  Conn* best = nullptr;
  for (const auto& [fd, c] : conns) {
    if (c->pushedOut || c->state == Conn::State::active) continue;
    bool better = best == nullptr || (c->state == Conn::State::idle && best->state != Conn::State::idle) ||
                  (c->state == best->state && c->since < best->since);
    if (better) best = c.get();
  }
  if (best == nullptr) return false;
  best->pushedOut = true;
  held--;
  // Whoever has it, or the worker that takes it next, finds it closed.
  ::shutdown(best->fd.get(), SHUT_RDWR);
  return true;
}

void Core::beginStop(bool closeActive) {
  std::lock_guard lock(mu);
  stopping = true;
  stopFlag = true;
  for (const auto& [fd, c] : conns)
    if (!c->owned || closeActive) ::shutdown(fd, SHUT_RDWR);
  if (conns.empty() && quitFd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(quitFd.get(), &one, sizeof one);
  }
  if (wakeFd) wake();
  if (!serving) listenFd.reset();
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

class EpollServer final : public Server {
 public:
  explicit EpollServer(const ServerOptions& opts) : core_(std::make_shared<Core>(opts)) {}

  ~EpollServer() override {
    // Go's Server.Close: every connection ends now, running or not.
    core_->beginStop(/*closeActive=*/true);
    auto until = Clock::now() + kCloseWait;
    std::unique_lock lock(core_->mu);
    core_->cv.wait_until(lock, until, [this] { return core_->conns.empty() && !core_->serving; });
  }

  void handle(std::string path, Handler handler, RouteOptions opts) override {
    auto route = std::make_shared<const Route>(Route{path, std::move(handler), opts});
    std::unique_lock lock(core_->routesMu);
    core_->routes[std::move(path)] = std::move(route);
  }

  Result<void> bind(const std::string& host, int port) override {
    std::string addr = joinHostPort(host, port);
    {
      std::lock_guard lock(core_->mu);
      if (core_->listenFd) return fail("listen tcp " + addr + ": server is already bound");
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

    UniqueFd fd;
    for (const addrinfo* ai = pick; ai != nullptr; ai = host.empty() ? ai->ai_next : nullptr) {
      fd.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
      if (fd) {
        pick = ai;
        break;
      }
      if (!host.empty()) break;
    }
    if (!fd) return fail(Error::fromErrno("listen tcp", addr + ": socket", errno));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (pick->ai_family == AF_INET6 && host.empty()) {
      int off = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    auto failed = [&](const char* op) { return fail(Error::fromErrno("listen tcp", addr + ": " + op, errno)); };
    if (::bind(fd.get(), pick->ai_addr, pick->ai_addrlen) != 0) return failed("bind");
    if (::listen(fd.get(), SOMAXCONN) != 0) return failed("listen");
    // The serving thread's wake-up, the workers' quit signal and the set of
    // waiting connections.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return failed("eventfd");
    UniqueFd quit(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (!quit || !ep || ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, quit.get(), &ev) != 0) return failed("epoll");
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::string ip;
    int bound = port;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, bound);

    std::lock_guard lock(core_->mu);
    core_->listenFd = std::move(fd);
    core_->wakeFd = std::move(wake);
    core_->quitFd = std::move(quit);
    core_->epollFd = std::move(ep);
    core_->port = bound;
    core_->listenAddr = joinHostPort(host, bound);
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

// A service may hold many connections at once; the soft limit on open files
// (often 1024) would turn them away long before the hard limit does. Go's
// runtime raises it the same way at start.
static void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::unique_ptr<Server> makeServer(const ServerOptions& opts) {
  raiseOpenFileLimit();
  return std::make_unique<EpollServer>(opts);
}

}  // namespace brask::http::net
