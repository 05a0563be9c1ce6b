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
// Framing is strict, as request smuggling demands: each request is read
// whole (head, then body by Content-Length or by chunks, each within the
// configured limits and time-outs) and checked; anything wrong gets one
// error answer and the connection is closed. A request head is taken as it
// arrives, so slow senders cost no thread; a body is read by the worker
// that took its head.
//
// The answers are written as the services have always written them: status
// line, headers sorted by name (Keep-Alive or Connection among them, and
// Accept-Ranges for HEAD), then the body, or chunks for a stream.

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
#include "core/http.h"
#include "net/net_internal.h"

namespace brask::http::net {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeepAliveMax = 1000;
// How long destroying a server waits for its connections to close.
constexpr std::chrono::milliseconds kCloseWait = 5s;
// The longest request line or header line (line end included).
constexpr std::size_t kMaxLine = 8192;
// A chunk-size line: a few hex digits and perhaps an extension.
constexpr std::size_t kMaxChunkLine = 4096;
// After an error answer the connection is closed for writing and what the
// client still sends is read and dropped for a moment, so that the kernel
// does not answer those bytes with a reset that destroys the error answer
// before the client has read it.
constexpr std::chrono::milliseconds kLingerTime = 500ms;
constexpr std::size_t kLingerBytes = 256 * 1024;
// Reads take at least this much room in a connection's buffer at a time,
// and at most the larger figure when a long body is due.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kMaxReadChunk = 1 << 20;
// A worker held by one request this long counts as blocked: when no worker
// is free, the serving thread then starts another. It looks this often
// while none is free.
constexpr std::chrono::milliseconds kBlockedAfter = 10ms;
constexpr std::chrono::milliseconds kWatchTick = 5ms;
// ... and keeps looking this long after a worker was last free, so that a
// busy server does not have to wake it for every request.
constexpr std::chrono::milliseconds kWatchLinger = 200ms;
// A worker beyond the first that has had nothing to do this long ends.
constexpr int kWorkerIdleMs = 10000;
// Workers started for load alone, before any request counts as blocked: one
// a core, up to this many.
constexpr unsigned kMaxLoadWorkers = 8;

int loadWorkers() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoadWorkers));
}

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

// "GET /path?q HTTP/1.1": one space between the parts, a known method, a
// target without spaces or control characters and with at most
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `n` hex digits at s[i], or -1.
int hexAt(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + n; k++) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The path of a request target with its escapes decoded: "%41" is a byte,
// "%u00e9" a character in UTF-8 (nothing for a surrogate); a "%" that starts
// neither stays as it is, and "+" is no space.
std::string decodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%' || i + 1 >= s.size()) {
      out += s[i];
    } else if (s[i + 1] == 'u') {
      int c = hexAt(s, i + 2, 4);
      if (c < 0) {
        out += s[i];
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      } else if (c < 0xd800 || c >= 0xe000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
      i += 5;
    } else if (int c = hexAt(s, i + 1, 2); c >= 0) {
      out += static_cast<char>(c);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Methods whose body reaches the handler; for the others a body is read off
// the connection and dropped.
bool methodTakesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// What reading one request gave.
struct ReadResult {
  enum class Kind { request, incomplete, gone, refused };
  Kind kind = Kind::gone;
  int status = 0;            // refused: the status of the one answer
  ServerRequest request;     // request: what the handler sees
  bool http10 = false;       // request: an HTTP/1.0 request line
  std::string connection;    // request: the first Connection header's value
};

// Reads requests off one connection, within the server's limits, keeping
// what arrived beyond a request (pipelining) for the next. A head is taken
// as far as it has arrived and the reading picks up there on the next call;
// a body is waited for.
class RequestReader {
 public:
  RequestReader(int fd, const ServerOptions& opts) : fd_(fd), opts_(opts) {}

  bool hasBuffered() const { return pos_ < buf_.size(); }
  // True when part of a request has arrived and the rest has not.
  bool inRequest() const { return started_ || hasBuffered(); }

  // Gives back the buffer's memory while the connection waits for a request.
  void release() {
    if (hasBuffered() || started_) return;
    std::string().swap(buf_);
    pos_ = searched_ = 0;
  }

  // Reads the next request: incomplete when its head has not all arrived
  // yet, else the request or why there is none. The body must have arrived
  // by `requestUntil`; `continue100` writes the interim answer a client that
  // sent "Expect: 100-continue" waits for before its body.
  ReadResult read(Clock::time_point requestUntil, const std::function<bool()>& continue100) {
    if (!started_) {
      compact();
      started_ = true;
      inHeaders_ = false;
      headStart_ = pos_;
      got_ = ReadResult{ReadResult::Kind::request};
      contentLength_.clear();
      chunked_ = sawTE_ = expect100_ = false;
    }
    auto headUsed = [&] { return pos_ - headStart_; };
    // A status to answer, or -1 when the client went away.
    auto refused = [this](int status) {
      started_ = false;
      return status < 0 ? ReadResult{} : ReadResult{ReadResult::Kind::refused, status};
    };
    const auto noWait = Clock::time_point::min();
    std::string_view line;

    // Empty lines before a request line are skipped (they count as head).
    while (!inHeaders_) {
      int f = readLine(kMaxLine, 414, noWait, line);
      if (f == kNeedMore) return {ReadResult::Kind::incomplete};
      if (f) return refused(f);
      if (headUsed() > opts_.maxHeaderBytes) return refused(431);
      if (line.empty()) continue;
      std::string_view method;
      if (!validRequestLine(line, method)) return refused(400);
      ServerRequest& r = got_.request;
      r.method = method;
      std::string_view target = line.substr(method.size() + 1);
      target = target.substr(0, target.find(' '));
      target = target.substr(0, target.find('#'));
      auto q = target.find('?');
      r.path = decodePath(target.substr(0, q));
      if (q != std::string_view::npos) r.query = target.substr(q + 1);
      got_.http10 = line.ends_with("HTTP/1.0");
      inHeaders_ = true;
    }
    while (true) {
      int f = readLine(kMaxLine, 431, noWait, line);
      if (f == kNeedMore) return {ReadResult::Kind::incomplete};
      if (f) return refused(f);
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
          if (!contentLength_.empty() && contentLength_ != v) return refused(400);
          contentLength_ = v;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        continue;
      }
      if (equalFold(name, "Transfer-Encoding")) {
        // Only "chunked", once; any other coding is not understood.
        if (sawTE_) return refused(400);
        if (!equalFold(value, "chunked")) return refused(value.empty() ? 400 : 501);
        sawTE_ = chunked_ = true;
        continue;
      }
      if (equalFold(name, "Expect") && equalFold(value, "100-continue")) {
        expect100_ = true;
        continue;
      }
      if (name.size() + value.size() + 4 > kMaxLine) return refused(431);
      if (got_.connection.empty() && equalFold(name, "Connection")) got_.connection = value;
      got_.request.headers.emplace_back(name, value);
    }
    started_ = false;
    // Both framings at once is how one request hides another.
    if (chunked_ && (!contentLength_.empty() || got_.http10)) return refused(400);

    std::string body;
    if (chunked_) {
      if (expect100_ && !continue100()) return {};
      if (int f = readChunked(requestUntil, body)) return refused(f);
    } else if (!contentLength_.empty()) {
      std::size_t len = 0;
      // Leading zeros aside, more digits than the limit has cannot fit.
      std::string_view digits = contentLength_;
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (digits.size() > 18) return refused(413);
      for (char c : digits) len = len * 10 + static_cast<std::size_t>(c - '0');
      if (len > opts_.maxBodyBytes) return refused(413);
      if (len > 0 && expect100_ && !continue100()) return {};
      if (!fill(len, requestUntil)) return {};
      body.assign(buf_, pos_, len);
      pos_ += len;
    }
    if (methodTakesBody(got_.request.method)) {
      got_.request.headers.emplace_back("Content-Length", std::to_string(body.size()));
      got_.request.body = std::move(body);
    }
    return std::move(got_);
  }

 private:
  static constexpr int kNeedMore = -2;

  // Drops what was taken already, so that the buffer holds no more than the
  // rest of the current request and what follows it.
  void compact() {
    if (pos_ == 0) return;
    buf_.erase(0, pos_);
    searched_ -= std::min(searched_, pos_);
    pos_ = 0;
  }

  // Reads more into the buffer, room for at least `want` bytes: 1 when some
  // came, 0 when none are there yet and `until` is min() (do not wait), -1
  // on the peer's end, an error or the deadline.
  int more(Clock::time_point until, std::size_t want = kReadChunk) {
    const std::size_t room = std::clamp(want, kReadChunk, kMaxReadChunk);
    while (true) {
      const std::size_t had = buf_.size();
      buf_.resize(had + room);
      ssize_t n = ::recv(fd_, buf_.data() + had, room, MSG_DONTWAIT);
      buf_.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n > 0) return 1;
      if (n == 0) return -1;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (until == Clock::time_point::min()) return 0;
      auto left = leftUntil(until);
      if (left.count() == 0 || !waitFd(fd_, POLLIN, left)) return -1;
    }
  }

  // Makes sure `n` bytes from pos_ on are buffered.
  bool fill(std::size_t n, Clock::time_point until) {
    while (buf_.size() - pos_ < n)
      if (more(until, n - (buf_.size() - pos_)) <= 0) return false;
    return true;
  }

  // One line, without its line feed and the carriage return before it (a
  // bare line feed ends a line too): 0 when read; `tooLong` for a line
  // longer than `max`; 400 for a carriage return anywhere else; -1 when the
  // client went away or ran out of time; kNeedMore when the line has not
  // all arrived and `until` is min().
  int readLine(std::size_t max, int tooLong, Clock::time_point until, std::string_view& line) {
    while (true) {
      auto nl = buf_.find('\n', std::max(searched_, pos_));
      if (nl != std::string::npos) {
        if (nl + 1 - pos_ > max) return tooLong;
        std::size_t end = nl;
        if (end > pos_ && buf_[end - 1] == '\r') end--;
        line = std::string_view(buf_).substr(pos_, end - pos_);
        pos_ = searched_ = nl + 1;
        return line.find('\r') == std::string_view::npos ? 0 : 400;
      }
      if (buf_.size() - pos_ > max) return tooLong;
      searched_ = buf_.size();
      int m = more(until);
      if (m == 0) return kNeedMore;
      if (m < 0) return -1;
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
      for (char c : size) n = n * 16 + static_cast<std::size_t>(hexDigit(c));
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
  std::size_t searched_ = 0;  // no line feed in buf_ before this, from pos_ on
  // The request being read, while its head arrives.
  bool started_ = false;
  bool inHeaders_ = false;  // the request line is in
  std::size_t headStart_ = 0;
  ReadResult got_;
  std::string contentLength_;  // the one value every Content-Length gave
  bool chunked_ = false, sawTE_ = false, expect100_ = false;
};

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
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  // "tid (comm) S ...": the state follows the last ')'.
  std::string_view stat(buf, static_cast<std::size_t>(n));
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return true;
  return stat[paren + 2] != 'R';
}

// One client connection. The worker that took it from the epoll set owns
// the reader and the counters; the fields below `mu` belong to Core::mu.
struct Conn {
  Conn(int f, const ServerOptions& opts, std::string remote, Clock::time_point now)
      : fd(f), remoteAddr(std::move(remote)), reader(f, opts), begun(now), since(now) {}

  const int fd;
  const std::string remoteAddr;
  RequestReader reader;
  std::size_t served = 0;
  Clock::time_point begun;  // the start of the request being read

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
        keepAlive("timeout=" + std::to_string(std::max<long long>(
                                   1, std::chrono::duration_cast<std::chrono::seconds>(o.idleTimeout).count())) +
                  ", max=" + std::to_string(kKeepAliveMax)) {}

  ~Core() {
    for (int fd : {listenFd, wakeFd, quitFd, epollFd})
      if (fd >= 0) ::close(fd);
  }

  const ServerOptions opts;
  const std::string keepAlive;  // the Keep-Alive header's value
  const int coreWorkers = loadWorkers();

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
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  std::size_t held = 0;  // connections not pushed out
  int active = 0;        // connections a worker has: requests being received or served
  int workers = 0;       // worker threads, started or starting
  int idleWorkers = 0;   // of which waiting for a connection
  Clock::time_point lastNoIdle;  // when the last free worker was taken
  bool watching = false;         // the serving thread looks at the workers every tick
  Clock::time_point watchUntil = Clock::time_point::max();  // when it looks next, at the latest
  int listenFd = -1;
  int wakeFd = -1;   // wakes the serving thread
  int quitFd = -1;   // in the epoll set once the last connection has gone at shutdown
  int epollFd = -1;  // connections waiting for a request
  int port = 0;
  std::string listenAddr;
  bool serving = false;

  Handler route(const std::string& path) {
    std::shared_lock lock(routesMu);
    auto it = routes.find(path);
    return it == routes.end() ? Handler() : it->second;
  }

  Result<void> serve();
  void acceptAll();
  // Cuts off waiting connections whose time is up and starts a worker when
  // every one is held by a request that takes long; returns how long the
  // serving thread may sleep. mu held.
  int watchLocked(Clock::time_point now);
  bool startWorker();
  // Starts one more worker; false when no thread could be made. mu held.
  bool spawnWorkerLocked();
  void workerLoop();
  void serveConn(Conn& c);
  // Writes the answer to one request; false when the connection must close.
  bool answer(Conn& c, ReadResult& got);
  // Back into the epoll set, or closed when the server stops.
  void putBack(Conn& c);
  void closeConn(Conn& c);
  // Makes room for one more connection by shutting down the one that has
  // waited longest for a request; false when every connection runs one.
  // mu held.
  bool pushOutLocked();
  void setState(Conn& c, Conn::State state) {
    std::lock_guard lock(mu);
    c.state = state;
    c.since = Clock::now();
  }
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }
  // Begins the shutdown; `closeActive` also cuts running requests off.
  void beginStop(bool closeActive);
  bool waitStopped(Clock::time_point until);
};

// Writes a streamed answer as chunks, each sent at once.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(int fd, Core& core) : fd_(fd), core_(core) {}

  bool write(std::string_view data) override {
    if (gone_) return false;
    // An empty chunk would end the answer.
    if (data.empty()) return flush();
    // A peer that closed its end still accepts the first write after it;
    // look first so that a stream learns at once that its client has gone.
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string chunk;
    chunk.reserve(static_cast<std::size_t>(n) + data.size() + 2);
    chunk.append(size, static_cast<std::size_t>(n)).append(data).append("\r\n");
    if (!peerOpen(fd_) || !sendAll(fd_, chunk, core_.opts.writeTimeout)) gone_ = true;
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
  int fd_;
  Core& core_;
  bool gone_ = false;
};

bool lessFold(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

bool Core::answer(Conn& c, ReadResult& got) {
  const ServerRequest& req = got.request;
  const bool head = req.method == "HEAD";
  const bool closeAfter = c.served + 1 >= kKeepAliveMax || got.connection == "close";
  const auto began = Clock::now();
  bool routed = false;
  ServerResponse out;
  if (req.method == "TRACE" || req.method == "CONNECT") {
    out.status = 400;  // no handler serves these methods
  } else if (req.path.find_first_of("\r\n") != std::string::npos) {
    out.status = 404;  // no route holds a line break
  } else if (Handler h = route(req.path)) {
    routed = true;
    setState(c, Conn::State::active);
    try {
      out = h(req);
    } catch (...) {
      out = ServerResponse::text(500, "Internal Server Error\n");
    }
  } else {
    // Go's ServeMux answer for an unknown path.
    out = ServerResponse::text(404, "404 page not found\n");
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }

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
  if (out.stream)
    headers.emplace_back("Transfer-Encoding", "chunked");
  else
    headers.emplace_back("Content-Length", std::to_string(out.body.size()));
  if (head) headers.emplace_back("Accept-Ranges", "bytes");
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return lessFold(a.first, b.first); });

  std::string data = "HTTP/1.1 " + std::to_string(out.status) + " " + reasonPhrase(out.status) + "\r\n";
  for (const auto& [k, v] : headers) {
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    data.append(k).append(": ").append(v).append("\r\n");
  }
  data.append("\r\n");
  if (!head && !out.stream) data.append(out.body);
  // Told once the answer has gone out, or was cut off.
  struct Told {
    const ServerOptions& opts;
    const ServerRequest& req;
    const ServerResponse& out;
    bool routed;
    Clock::time_point began;
    ~Told() {
      if (opts.onRequest)
        opts.onRequest(routed ? std::string_view(req.path) : "other", req, out.status, Clock::now() - began);
    }
  } told{opts, req, out, routed, began};
  if (!sendAll(c.fd, data, opts.writeTimeout)) return false;
  if (out.stream && !head) {
    ChunkWriter w(c.fd, *this);
    try {
      out.stream(w);
    } catch (...) {
      return false;  // cut the answer off rather than end it cleanly
    }
    if (!sendAll(c.fd, "0\r\n\r\n", opts.writeTimeout)) return false;
  }
  // HTTP/1.0 ends the connection after the answer unless it asked to keep it.
  return !closeAfter && !(got.http10 && got.connection != "Keep-Alive");
}

void Core::serveConn(Conn& c) {
  bool close = false, linger = false;
  auto continue100 = [&] { return sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", opts.writeTimeout); };
  while (true) {
    ReadResult got = c.reader.read(c.begun + opts.requestTimeout, continue100);
    if (got.kind == ReadResult::Kind::incomplete) break;
    if (got.kind == ReadResult::Kind::gone) {
      close = true;
      break;
    }
    if (got.kind == ReadResult::Kind::refused) {
      sendAll(c.fd, errorAnswer(got.status), opts.writeTimeout);
      close = linger = true;
      break;
    }
    got.request.remoteAddr = c.remoteAddr;
    bool keep = answer(c, got);
    c.served++;
    if (!keep || stopFlag.load()) {
      close = true;
      break;
    }
    if (!c.reader.hasBuffered()) break;
    // A pipelined request: its time counts from now.
    c.begun = Clock::now();
    setState(c, Conn::State::reading);
  }
  if (linger) lingerClose(c.fd);
  if (close)
    closeConn(c);
  else
    putBack(c);
}

void Core::putBack(Conn& c) {
  const bool partial = c.reader.inRequest();
  if (!partial) c.reader.release();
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
      if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev) == 0) return;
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
    auto it = conns.find(c.fd);
    gone = std::move(it->second);
    conns.erase(it);
    if (stopping && conns.empty()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(quitFd, &one, sizeof one);
    }
    cv.notify_all();
  }
  // Closed only now, after leaving `conns`, so that shutdown never touches
  // a descriptor number that was reused.
  ::close(gone->fd);
}

void Core::workerLoop() {
  const pid_t self = ::gettid();
  // Held at the top of every pass.
  std::unique_lock lock(mu);
  while (true) {
    epoll_event ev{};
    const int timeout = idleWorkers > 1 ? kWorkerIdleMs : -1;
    lock.unlock();
    int n = ::epoll_wait(epollFd, &ev, 1, timeout);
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
      if (c.served > 0 && !c.reader.inRequest()) c.begun = now;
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
  auto sleep = next == Clock::time_point::max()
                   ? std::chrono::milliseconds(-1)
                   : std::chrono::ceil<std::chrono::milliseconds>(next - now);
  if (watching && (sleep.count() < 0 || sleep > kWatchTick)) sleep = kWatchTick;
  return static_cast<int>(std::min<long long>(sleep.count(), INT32_MAX));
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
  if (!startWorker()) result = fail("serve: cannot start a worker thread");
  while (result) {
    int timeout;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      timeout = watchLocked(now);
      watchUntil = timeout < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeout);
    }
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(Error::fromErrno("accept tcp", listenAddr, errno));
      break;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
      if (stopFlag.load()) break;
    }
    if (fds[0].revents != 0) acceptAll();
    if (!result) break;
  }
  std::lock_guard lock(mu);
  ::close(listenFd);
  listenFd = -1;
  serving = false;
  cv.notify_all();
  return result;
}

void Core::acceptAll() {
  for (int i = 0; i < 64; i++) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      // Out of descriptors or memory for now: back off as Go does.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) std::this_thread::sleep_for(10ms);
      return;
    }
    // The head and body of an answer go out in one write, but a stream's
    // chunks must not wait for the peer's delayed ACK either.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string ip;
    int peerPort = 0;
    addressOf(ss, ip, peerPort);
    std::unique_lock lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    if (held >= opts.maxConnections && !pushOutLocked()) {
      lock.unlock();
      // Every connection runs a request: say so at once, without waiting
      // on this client.
      std::string busy = errorAnswer(503);
      [[maybe_unused]] auto n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    auto now = Clock::now();
    auto conn = std::make_unique<Conn>(fd, opts, ip.empty() ? std::string() : joinHostPort(ip, peerPort), now);
    conn->deadline = now + opts.headerTimeout;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = conn.get();
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    conns.emplace(fd, std::move(conn));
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
  ::shutdown(best->fd, SHUT_RDWR);
  return true;
}

void Core::beginStop(bool closeActive) {
  std::lock_guard lock(mu);
  stopping = true;
  stopFlag = true;
  for (const auto& [fd, c] : conns)
    if (!c->owned || closeActive) ::shutdown(fd, SHUT_RDWR);
  if (conns.empty() && quitFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(quitFd, &one, sizeof one);
  }
  if (wakeFd >= 0) wake();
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
    auto failed = [&](const char* op) {
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("listen tcp", addr + ": " + op, err));
    };
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) return failed("bind");
    if (::listen(fd, SOMAXCONN) != 0) return failed("listen");
    // The serving thread's wake-up, the workers' quit signal and the set of
    // waiting connections.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return failed("eventfd");
    int quit = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (quit < 0 || ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, quit, &ev) != 0) {
      int err = errno;
      for (int f : {wake, quit, ep})
        if (f >= 0) ::close(f);
      errno = err;
      return failed("epoll");
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::string ip;
    int bound = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, bound);

    std::lock_guard lock(core_->mu);
    core_->listenFd = fd;
    core_->wakeFd = wake;
    core_->quitFd = quit;
    core_->epollFd = ep;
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
