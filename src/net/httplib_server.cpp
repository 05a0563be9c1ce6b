// The HTTP server behind core/http.h, over cpp-httplib.
//
// httplib writes answers and parses request heads; the accept loop, the
// threads, the connections and the framing of requests are our own.
// httplib's listen() runs connections on a fixed pool, which a few
// long-lived streams or blocked handlers would use up, and it has no way to
// end idle keep-alive connections at shutdown. So each connection gets its
// own thread here, and shutdown can wake every idle connection at once.
//
// Framing is ours because httplib's is lenient where leniency lets a request
// hide inside another: it answers a malformed request line and reads on from
// the same connection, skips header lines that end in a bare line feed, reads
// a body without Content-Length until the peer closes, and reads a body it
// refuses as too large to its end. Here each request is read whole (head,
// then body by Content-Length or by chunks, each within the configured
// limits and time-outs), checked strictly, and handed to httplib rewritten
// in one plain form: the request line, the headers, a Content-Length and the
// body. Anything wrong gets one error answer and the connection is closed.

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
#include <sys/resource.h>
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

constexpr std::size_t kKeepAliveMax = 1000;
// How long destroying a server waits for its connection threads.
constexpr std::chrono::milliseconds kCloseWait = 5s;
// httplib refuses a request line or a header line longer than this (line
// end included), so ours stop there too.
constexpr std::size_t kMaxLine = 8192;
// A chunk-size line: a few hex digits and perhaps an extension.
constexpr std::size_t kMaxChunkLine = 4096;
// After an error answer the connection is closed for writing and what the
// client still sends is read and dropped for a moment, so that the kernel
// does not answer those bytes with a reset that destroys the error answer
// before the client has read it.
constexpr std::chrono::milliseconds kLingerTime = 500ms;
constexpr std::size_t kLingerBytes = 256 * 1024;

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

// The whole answer to a request refused before any handler saw it.
std::string errorAnswer(int status) {
  const char* reason = "Bad Request";
  switch (status) {
    case 413: reason = "Request Entity Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 501: reason = "Not Implemented"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  std::string body = std::to_string(status) + " " + reason;
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// Field values: visible characters, spaces, tabs and bytes from 0x80 on.
bool isFieldValue(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 ? c != '\t' : c == 0x7f) return false;
  }
  return true;
}

// "GET /path?q HTTP/1.1": one space between the parts, a method httplib
// knows, a target without spaces or control characters and with at most
// one "?", and HTTP/1.0 or HTTP/1.1.
bool validRequestLine(std::string_view line, std::string_view& method) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                  "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  bool known = false;
  for (auto m : kMethods) known = known || m == method;
  if (!known || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto q = target.find('?');
  return q == std::string_view::npos || target.find('?', q + 1) == std::string_view::npos;
}

// Methods whose body httplib reads; for the others a body is read off the
// connection and dropped, since no handler looks at it.
bool httplibReadsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// What reading one request gave.
struct ReadResult {
  enum class Kind { request, gone, refused };
  Kind kind = Kind::gone;
  int status = 0;       // refused: the status of the one answer
  std::string request;  // request: the request in the form httplib is given
};

// Reads requests off one connection, within the server's limits, keeping
// what arrived beyond a request (pipelining) for the next.
class RequestReader {
 public:
  RequestReader(int fd, const ServerOptions& opts) : fd_(fd), opts_(opts) {}

  bool hasBuffered() const { return pos_ < buf_.size(); }

  // Reads the next request: its head by `headUntil`, the whole of it by
  // `requestUntil`. `continue100` writes the interim answer a client that
  // sent "Expect: 100-continue" waits for before its body.
  ReadResult read(Clock::time_point headUntil, Clock::time_point requestUntil,
                  const std::function<bool()>& continue100) {
    compact();
    const std::size_t headStart = pos_;
    auto headUsed = [&] { return pos_ - headStart; };
    // A status to answer, or -1 when the client went away.
    auto refused = [](int status) {
      return status < 0 ? ReadResult{} : ReadResult{ReadResult::Kind::refused, status, {}};
    };
    std::string_view line;

    // Empty lines before a request line are skipped (they count as head).
    do {
      if (int f = readLine(kMaxLine, 414, headUntil, line)) return refused(f);
      if (headUsed() > opts_.maxHeaderBytes) return refused(431);
    } while (line.empty());

    std::string_view method;
    if (!validRequestLine(line, method)) return refused(400);
    std::string out(line);
    const std::string methodName(method);
    const bool http10 = line.ends_with("HTTP/1.0");
    out += "\r\n";

    std::string contentLength;  // the one value every Content-Length gave
    bool chunked = false, sawTE = false, expect100 = false;
    while (true) {
      if (int f = readLine(kMaxLine, 431, headUntil, line)) return refused(f);
      if (headUsed() > opts_.maxHeaderBytes) return refused(431);
      if (line.empty()) break;
      // A continuation line (obsolete folding) and a name with white space
      // before its colon are both refused, as the standard asks.
      auto colon = line.find(':');
      if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return refused(400);
      std::string_view name = line.substr(0, colon);
      std::string_view value = trimOWS(line.substr(colon + 1));
      if (!isFieldValue(value)) return refused(400);
      if (equalFold(name, "Content-Length")) {
        // Repeated values, or a list of them, must all agree.
        for (std::string_view rest = value;;) {
          auto comma = rest.find(',');
          std::string_view v = trimOWS(rest.substr(0, comma));
          if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return refused(400);
          if (!contentLength.empty() && contentLength != v) return refused(400);
          contentLength = v;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        continue;
      }
      if (equalFold(name, "Transfer-Encoding")) {
        // Only "chunked", once; any other coding is not understood.
        if (sawTE) return refused(400);
        if (!equalFold(value, "chunked")) return refused(value.empty() ? 400 : 501);
        sawTE = chunked = true;
        continue;
      }
      if (equalFold(name, "Expect") && equalFold(value, "100-continue")) {
        expect100 = true;
        continue;
      }
      out.append(name).append(": ").append(value).append("\r\n");
      if (name.size() + value.size() + 4 > kMaxLine) return refused(431);
    }
    // Both framings at once is how one request hides another.
    if (chunked && (!contentLength.empty() || http10)) return refused(400);

    std::string body;
    if (chunked) {
      if (expect100 && !continue100()) return {};
      if (int f = readChunked(requestUntil, body)) return refused(f);
    } else if (!contentLength.empty()) {
      std::size_t len = 0;
      // Leading zeros aside, more digits than the limit has cannot fit.
      std::string_view digits = contentLength;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (digits.size() > 18) return refused(413);
      for (char c : digits) len = len * 10 + static_cast<std::size_t>(c - '0');
      if (len > opts_.maxBodyBytes) return refused(413);
      if (len > 0 && expect100 && !continue100()) return {};
      if (!fill(len, requestUntil)) return {};
      body.assign(buf_, pos_, len);
      pos_ += len;
    }
    if (httplibReadsBody(methodName)) {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      out += body;
    } else {
      out += "\r\n";
    }
    return {ReadResult::Kind::request, 0, std::move(out)};
  }

 private:
  // Drops what was taken already, so that the buffer holds no more than the
  // rest of the current request and what follows it.
  void compact() {
    if (pos_ == 0) return;
    buf_.erase(0, pos_);
    pos_ = 0;
  }

  // Reads more into the buffer; false on the peer's end, an error or the
  // deadline.
  bool more(Clock::time_point until) {
    char tmp[16384];
    while (true) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto left = leftUntil(until);
      if (left.count() == 0 || !waitFd(fd_, POLLIN, left)) return false;
    }
  }

  // Makes sure `n` bytes from pos_ on are buffered.
  bool fill(std::size_t n, Clock::time_point until) {
    while (buf_.size() - pos_ < n)
      if (!more(until)) return false;
    return true;
  }

  // One line, without its line feed and the carriage return before it (a
  // bare line feed ends a line too): 0 when read; `tooLong` for a line
  // longer than `max`; 400 for a carriage return anywhere else; -1 when the
  // client went away or ran out of time.
  int readLine(std::size_t max, int tooLong, Clock::time_point until, std::string_view& line) {
    std::size_t searched = pos_;
    while (true) {
      auto nl = buf_.find('\n', searched);
      if (nl != std::string::npos) {
        if (nl + 1 - pos_ > max) return tooLong;
        std::size_t end = nl;
        if (end > pos_ && buf_[end - 1] == '\r') end--;
        line = std::string_view(buf_).substr(pos_, end - pos_);
        pos_ = nl + 1;
        return line.find('\r') == std::string_view::npos ? 0 : 400;
      }
      if (buf_.size() - pos_ > max) return tooLong;
      searched = buf_.size();
      if (!more(until)) return -1;
    }
  }

  // A chunked body into `body`: 0 when read, an error status, or -1 when
  // the client went away or ran out of time.
  int readChunked(Clock::time_point until, std::string& body) {
    std::string_view line;
    while (true) {
      if (int f = readLine(kMaxChunkLine, 400, until, line)) return f;
      std::string_view size = trimOWS(line.substr(0, line.find(';')));
      if (size.empty() || size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return 400;
      if (size.size() > 15) return 413;  // more than any limit can hold
      std::size_t n = 0;
      for (char c : size) n = n * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      if (n == 0) break;
      if (n > opts_.maxBodyBytes - body.size()) return 413;
      if (!fill(n, until)) return -1;
      body.append(buf_, pos_, n);
      pos_ += n;
      if (int f = readLine(kMaxChunkLine, 400, until, line)) return f;
      if (!line.empty()) return 400;
    }
    // Trailer fields are read and dropped.
    std::size_t trailer = 0;
    do {
      if (int f = readLine(kMaxLine, 431, until, line)) return f;
      trailer += line.size() + 2;
      if (trailer > opts_.maxHeaderBytes) return 431;
    } while (!line.empty());
    return 0;
  }

  int fd_;
  const ServerOptions& opts_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// One request as httplib reads it (from memory: the request our reader
// framed) and its answer as httplib writes it (to the connection).
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::chrono::milliseconds writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {}

  void setRequest(std::string request) {
    request_ = std::move(request);
    taken_ = 0;
  }
  // True when httplib read the request to its end.
  bool requestTaken() const { return taken_ == request_.size(); }

  bool is_readable() const override { return taken_ < request_.size(); }

  bool is_writable() const override { return waitFd(fd_, POLLOUT, writeTimeout_) && peerOpen(); }

  ssize_t read(char* ptr, size_t size) override {
    std::size_t n = std::min(size, request_.size() - taken_);
    std::memcpy(ptr, request_.data() + taken_, n);
    taken_ += n;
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
      if (!waitFd(fd_, POLLOUT, writeTimeout_)) return -1;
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
  std::chrono::milliseconds writeTimeout_;
  std::string request_;
  std::size_t taken_ = 0;
};

// Closes a connection after an error answer: no more writing, and what the
// client still sends is dropped for a moment (see kLingerTime).
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + kLingerTime;
  std::size_t dropped = 0;
  char tmp[16384];
  while (dropped < kLingerBytes && waitFd(fd, POLLIN, leftUntil(until))) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (n > 0) dropped += static_cast<std::size_t>(n);
  }
}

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
  explicit Core(const ServerOptions& o) : opts(o), engine(*this) {}

  ~Core() {
    engine.setListenSocket(-1);
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  const ServerOptions opts;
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
  // A connection waits for a request (idle), receives one (reading), or
  // runs one (active). Pushing one out to make room takes the one that has
  // waited longest, idle before reading; running requests are never cut.
  enum class ConnState { idle, reading, active };
  struct Conn {
    ConnState state = ConnState::idle;
    Clock::time_point since;  // of the state
    bool pushedOut = false;
  };
  std::unordered_map<int, Conn> conns;
  std::size_t held = 0;  // connections not pushed out
  int active = 0;        // requests being received or served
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
  // Makes room for one more connection by shutting down the one that has
  // waited longest for a request; false when every connection runs one.
  // mu held.
  bool pushOutLocked();
  // Moves a connection to `state`; false when it was pushed out. mu held.
  bool setStateLocked(int fd, ConnState state);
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
  // Only shown to clients (the Keep-Alive header); the connection loop
  // applies the idle time-out itself.
  set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(core.opts.idleTimeout).count()));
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
    std::unique_lock lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    if (held >= opts.maxConnections && !pushOutLocked()) {
      lock.unlock();
      // Every connection runs a request: say so at once, without a thread
      // and without waiting on this client.
      std::string busy = errorAnswer(503);
      [[maybe_unused]] auto n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      return;
    }
    conns[fd] = Conn{ConnState::idle, Clock::now(), false};
    held++;
  }
  try {
    std::thread([self = shared_from_this(), fd] { self->connLoop(fd); }).detach();
  } catch (...) {
    std::lock_guard lock(mu);
    conns.erase(fd);
    held--;
    ::close(fd);
    cv.notify_all();
  }
}

bool Core::pushOutLocked() {
  int pick = -1;
  const Conn* best = nullptr;
  for (const auto& [fd, c] : conns) {
    if (c.pushedOut || c.state == ConnState::active) continue;
    bool better = best == nullptr || (c.state == ConnState::idle && best->state != ConnState::idle) ||
                  (c.state == best->state && c.since < best->since);
    if (better) {
      best = &c;
      pick = fd;
    }
  }
  if (pick < 0) return false;
  conns[pick].pushedOut = true;
  held--;
  // Its thread wakes up to the closed socket and ends.
  ::shutdown(pick, SHUT_RDWR);
  return true;
}

bool Core::setStateLocked(int fd, ConnState state) {
  Conn& c = conns[fd];
  c.state = state;
  c.since = Clock::now();
  return !c.pushedOut;
}

void Core::connLoop(int fd) {
  const Clock::time_point accepted = Clock::now();
  RequestReader reader(fd, opts);
  ConnStream strm(fd, opts.writeTimeout);
  bool answerFailed = false;  // an error answer was sent: close gently
  for (std::size_t served = 0; served < kKeepAliveMax; served++) {
    // Wait for the next request: the first within the head time-out of the
    // connection's start, later ones within the idle time-out. Shutdown and
    // pushing out wake this wait by shutting the socket down.
    auto wait = served == 0 ? leftUntil(accepted + opts.headerTimeout) : opts.idleTimeout;
    if (!reader.hasBuffered() && !waitFd(fd, POLLIN, wait)) break;
    const Clock::time_point begun = served == 0 ? accepted : Clock::now();
    {
      std::lock_guard lock(mu);
      if (stopping || !setStateLocked(fd, ConnState::reading)) break;
      active++;
    }
    ReadResult got = reader.read(begun + opts.headerTimeout, begun + opts.requestTimeout,
                                 [&] { return sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", opts.writeTimeout); });
    bool ok = false, closed = false;
    if (got.kind == ReadResult::Kind::request) {
      {
        std::lock_guard lock(mu);
        setStateLocked(fd, ConnState::active);
      }
      strm.setRequest(std::move(got.request));
      ok = engine.serveOne(strm, served + 1 == kKeepAliveMax, closed);
      // Should httplib have stopped short of the request's end, nothing
      // after it on this connection can be trusted.
      ok = ok && strm.requestTaken();
    } else if (got.kind == ReadResult::Kind::refused) {
      sendAll(fd, errorAnswer(got.status), opts.writeTimeout);
      answerFailed = true;
    }
    bool stop;
    {
      std::lock_guard lock(mu);
      setStateLocked(fd, ConnState::idle);
      active--;
      stop = stopping;
      cv.notify_all();
    }
    if (!ok || closed || stop) break;
  }
  if (answerFailed) lingerClose(fd);
  {
    std::lock_guard lock(mu);
    if (!conns[fd].pushedOut) held--;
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
  for (const auto& [fd, c] : conns)
    if (c.state == ConnState::idle || closeActive) ::shutdown(fd, SHUT_RDWR);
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
  explicit HttplibServer(const ServerOptions& opts) : core_(std::make_shared<Core>(opts)) {}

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

std::unique_ptr<Server> makeHttplibServer(const ServerOptions& opts) {
  // httplib's constructor ignores SIGPIPE for the whole process, which child
  // processes would inherit. Our sockets never raise it (every send passes
  // MSG_NOSIGNAL), so put back whatever the program had.
  struct sigaction old {};
  ::sigaction(SIGPIPE, nullptr, &old);
  raiseOpenFileLimit();
  auto server = std::make_unique<HttplibServer>(opts);
  ::sigaction(SIGPIPE, &old, nullptr);
  return server;
}

}  // namespace brask::http::net
