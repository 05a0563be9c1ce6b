/*
 * Connects to a slot over a plain socket, asks for its thought stream and passes the events on to
 * a browser, adding events of its own that say how the relay fares. Control runs straight through
 * relayThoughts: parse the URL, connect, send the request, collect the answer head, then take
 * turns between feeding bytes to httpBodyDecoder and reading more through slotReader. The decoder
 * strips the HTTP framing, and what it yields is held back until an event is whole. The steps up
 * to the sent request share one deadline; after that the limit is how long the slot stays quiet.
 */
#include "ui/thought_relay.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/fd.h"
#include "core/text.h"

namespace brask::ui {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxHead = 16 * 1024;

struct slotAddress {
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;  // the URL's own path, without a trailing "/"
};

Result<slotAddress> parseSlotURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!text::startsWith(url, kScheme)) return fail("only http:// slot URLs can be relayed");
  url.remove_prefix(kScheme.size());
  slotAddress a;
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (auto slash = url.find('/'); slash != std::string_view::npos && slash == authority.size()) {
    std::string_view path = url.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    a.path = std::string(path);
  }
  // Checked before the authority is copied into hostHeader, so that user information never ends up
  // in the Host header or in the name looked up.
  if (authority.find('@') != std::string_view::npos) return fail("a slot URL with user information cannot be relayed");
  a.hostHeader = std::string(authority);
  std::string_view port = "80";
  if (text::startsWith(authority, "[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad slot URL");
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (text::startsWith(rest, ":")) port = rest.substr(1);
  } else {
    auto colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty() || port.empty()) return fail("bad slot URL");
  a.port = std::string(port);
  return a;
}

// Never negative, because poll takes a negative timeout as "wait for ever". Once the deadline has
// passed, zero makes poll look once and return.
milliseconds left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return d < milliseconds::zero() ? milliseconds::zero() : d;
}

// Waits for `events` on `fd` until `deadline`; false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each turn, so a signal that interrupts poll does not
  // lengthen the wait.
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left(deadline).count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call on the socket says what is wrong
  }
}

std::string errnoText(int err) { return std::strerror(err); }

// A connected non-blocking socket to the slot, within `deadline`. Name
// look-up is the system resolver's and bounded by its own time-outs.
Result<UniqueFd> connectTo(const slotAddress& a, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found); rc != 0)
    return fail(fmt::format("lookup {}: {}", a.host, ::gai_strerror(rc)));
  std::string lastError = "no address";
  // Tries the addresses in the resolver's order until one connects. They share the one deadline,
  // and lastError keeps the latest failure for the message when none does.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.get() < 0) {
      lastError = errnoText(errno);
      continue;
    }
    int rc = ::connect(s.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      lastError = errnoText(errno);
      continue;
    }
    if (rc != 0) {
      // A timeout ends the whole loop rather than moving to the next address, since the shared
      // deadline leaves no time for another.
      if (!waitFor(s.get(), POLLOUT, deadline)) {
        lastError = "connection timed out";
        break;
      }
      // POLLOUT says only that the attempt is over, not that it succeeded; SO_ERROR holds the
      // outcome, with 0 for connected.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        lastError = errnoText(err);
        continue;
      }
    }
    ::freeaddrinfo(found);
    return s;
  }
  ::freeaddrinfo(found);
  return fail("connect: " + lastError);
}

Result<void> sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the slot into an EPIPE error; without it the
    // process would get SIGPIPE, which by default kills it. A send may take part of the data, so
    // the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return fail("sending the request timed out");
      continue;
    }
    return fail("send: " + errnoText(errno));
  }
  return {};
}

// What the relay sends the browser about itself: one "relay" event.
std::string notice(std::string_view what) {
  // A line break inside the text would end the "data:" line early and a blank line would end the
  // event, so both kinds become spaces.
  std::string line(what);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return "event: relay\ndata: " + line + "\n\n";
}

// Flushes after each write so that an event does not sit in a buffer. The relay's callers take
// false to mean that there is nobody left to write to, and stop.
bool send(http::StreamWriter& w, std::string_view piece) { return w.write(piece) && w.flush(); }

// The slot's answer head, parsed as far as the relay needs it.
struct answerHead {
  int status = 0;
  std::string contentType;
  // An answer that names neither chunked coding nor a length runs until the connection closes,
  // hence this default.
  httpBodyDecoder::Framing framing = httpBodyDecoder::Framing::untilClose;
  std::size_t length = 0;
};

Result<answerHead> parseHead(std::string_view head) {
  answerHead h;
  auto eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  // Twelve characters reach just to the end of the status code: in "HTTP/1.1 200 OK" the digits
  // stand at offsets 9 to 11.
  if (!text::startsWith(statusLine, "HTTP/1.") || statusLine.size() < 12) return fail("the slot's answer is not HTTP");
  std::string_view code = statusLine.substr(9, 3);
  for (char c : code)
    if (c < '0' || c > '9') return fail("the slot's answer is not HTTP");
  h.status = std::stoi(std::string(code));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string value = text::trimSpace(line.substr(colon + 1));
    if (http::equalFold(name, "Content-Type")) {
      h.contentType = value;
    } else if (http::equalFold(name, "Transfer-Encoding")) {
      // Chunked coding wins over Content-Length in either order: it overwrites a length framing
      // seen earlier, and the branch below skips a length that comes later.
      if (http::equalFold(value, "chunked")) h.framing = httpBodyDecoder::Framing::chunked;
    } else if (http::equalFold(name, "Content-Length") && h.framing != httpBodyDecoder::Framing::chunked) {
      std::size_t n = 0;
      // Eighteen decimal digits always fit in 64 bits, so the sum below cannot overflow there.
      if (value.empty() || value.size() > 18) return fail("the slot's answer has a bad Content-Length");
      for (char c : value) {
        if (c < '0' || c > '9') return fail("the slot's answer has a bad Content-Length");
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      h.framing = httpBodyDecoder::Framing::length;
      h.length = n;
    }
  }
  return h;
}

// Reads from the slot, looking at the browser and the shutdown between
// reads. Returns the bytes read, "" at the end of the stream, or nullopt
// when the relay is to end quietly (browser gone, shutdown).
struct slotReader {
  http::StreamWriter& w;
  int fd;
  const RelayOptions& opts;
  // Starts when the reader is made, after the request has been sent, so idleTimeout also bounds
  // the wait for the answer head.
  Clock::time_point lastByte = Clock::now();

  // Why the last read failed; set when read returns an error.
  std::string failure;

  enum class Got { bytes, end, quit, failed };

  Got read(std::string& into) {
    char buf[16384];
    while (true) {
      // Looked at on every turn; with poll returning after at most pollInterval, a quiet slot does
      // not hold up a shutdown for longer than that.
      if (w.stopping()) return Got::quit;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(opts.pollInterval.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        // Quiet: is the browser still there, and the slot?
        if (!w.flush()) return Got::quit;
        if (Clock::now() - lastByte >= opts.idleTimeout) {
          failure = fmt::format("the slot sent nothing for {}s",
                                std::chrono::duration_cast<std::chrono::seconds>(opts.idleTimeout).count());
          return Got::failed;
        }
        continue;
      }
      // A poll error other than EINTR comes here too, and so does a hang-up: recv then tells an
      // error from an orderly end. The socket is non-blocking, so a wake-up with nothing to read
      // gives EAGAIN and goes back to poll.
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got > 0) {
        lastByte = Clock::now();
        into.append(buf, static_cast<std::size_t>(got));
        return Got::bytes;
      }
      if (got == 0) return Got::end;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      failure = "reading from the slot: " + errnoText(errno);
      return Got::failed;
    }
  }
};

}  // namespace

// A body of known length 0 starts out done. No byte will come to move it on, and the relay would
// otherwise wait for one.
httpBodyDecoder::httpBodyDecoder(Framing framing, std::size_t length)
    : framing_(framing),
      state_(framing == Framing::chunked                 ? State::sizeLine
             : framing == Framing::length && length == 0 ? State::done
                                                         : State::data),
      left_(length) {}

// Keeps its place in state_, left_ and line_, so the input may be cut anywhere, even inside a size
// line. "5\r\nhello\r\n0\r\n\r\n" goes from sizeLine (left_ 5) to data, to dataEnd, back to
// sizeLine, where 0 leads to trailer, and the empty line there ends in done.
Result<void> httpBodyDecoder::feed(std::string_view in, std::string& out) {
  while (!in.empty() && state_ != State::done) {
    switch (state_) {
      case State::data: {
        if (framing_ == Framing::untilClose) {
          out.append(in);
          return {};
        }
        // One piece may hold the end of this chunk and the start of the next, so no more than
        // left_ bytes are taken and the loop handles the rest under the new state.
        std::size_t n = std::min(left_, in.size());
        out.append(in.substr(0, n));
        in.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) state_ = framing_ == Framing::chunked ? State::dataEnd : State::done;
        break;
      }
      case State::dataEnd: {
        // The CRLF after a chunk's data.
        char c = in.front();
        in.remove_prefix(1);
        // The "\r" is remembered in line_ because its "\n" may come only with the next call. A
        // second "\r" is an error, while a bare "\n" is accepted.
        if (c == '\r' && line_.empty()) {
          line_ = "\r";
        } else if (c == '\n') {
          // line_ must be empty again here, since the next size line is appended to it.
          line_.clear();
          state_ = State::sizeLine;
        } else {
          return fail("bad chunk end");
        }
        break;
      }
      case State::sizeLine:
      case State::trailer: {
        auto nl = in.find('\n');
        line_.append(in.substr(0, nl));
        // Tested before looking for the line's end, so a line that never ends cannot grow line_
        // from call to call.
        if (line_.size() > kMaxChunkLine) return fail("chunk line too long");
        if (nl == std::string_view::npos) return {};
        in.remove_prefix(nl + 1);
        std::string line = std::move(line_);
        // A moved-from string has no specified content, so it is cleared before the next line is
        // gathered.
        line_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (state_ == State::trailer) {
          if (line.empty()) state_ = State::done;
          break;
        }
        // The size in hex, then perhaps extensions after ";".
        std::string_view digits = line;
        digits = digits.substr(0, digits.find(';'));
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
        // Fifteen hex digits are at most 60 bits, so size cannot overflow a 64-bit size_t. "1a;x"
        // leaves the digits "1a": 1, then 1 * 16 + 10 = 26.
        if (digits.empty() || digits.size() > 15) return fail("bad chunk size");
        std::size_t size = 0;
        for (char c : digits) {
          int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
          if (v < 0) return fail("bad chunk size");
          size = size * 16 + static_cast<std::size_t>(v);
        }
        left_ = size;
        // A chunk of size 0 is the last one; trailer lines are then dropped until an empty line
        // ends the body.
        state_ = size == 0 ? State::trailer : State::data;
        break;
      }
      case State::done: break;
    }
  }
  return {};
}

void relayThoughts(http::StreamWriter& w, const std::string& slotURL, const std::string& authorization,
                   const RelayOptions& opts) {
  // Sent before anything can fail, so that a browser whose relay ends at once still waits this
  // long before it tries again.
  if (!send(w, fmt::format("retry: {}\n\n", kReconnectMillis))) return;
  auto address = parseSlotURL(slotURL);
  if (!address) {
    send(w, notice(address.error().message()));
    return;
  }
  // Set before the look-up, so time spent resolving the name is taken from what connecting and
  // sending may use.
  const auto deadline = Clock::now() + opts.connectTimeout;
  auto sock = connectTo(*address, deadline);
  if (!sock) {
    send(w, notice("cannot reach the slot: " + sock.error().message()));
    return;
  }
  const int fd = sock->get();
  std::string request =
      fmt::format("GET {}/thoughts HTTP/1.1\r\nHost: {}\r\nAccept: text/event-stream\r\nConnection: close\r\n",
                  address->path, address->hostHeader);
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "\r\n";
  if (auto r = sendAll(fd, request, deadline); !r) {
    send(w, notice("cannot reach the slot: " + r.error().message()));
    return;
  }

  slotReader reader{w, fd, opts};
  std::string raw;
  std::size_t headEnd;
  // Searches before it reads, and the limit applies only while the blank line is missing: body
  // bytes that arrive along with the head do not count against it.
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
    if (raw.size() > kMaxHead) {
      send(w, notice("the slot's answer head is too long"));
      return;
    }
    switch (reader.read(raw)) {
      case slotReader::Got::bytes: continue;
      case slotReader::Got::quit: return;
      case slotReader::Got::end: send(w, notice("the slot closed the connection without an answer")); return;
      case slotReader::Got::failed: send(w, notice(reader.failure)); return;
    }
  }
  auto head = parseHead(std::string_view(raw).substr(0, headEnd));
  if (!head) {
    send(w, notice(head.error().message()));
    return;
  }
  if (head->status != 200) {
    send(w, notice(fmt::format("the slot answered HTTP {}", head->status)));
    return;
  }
  if (!text::startsWith(head->contentType, "text/event-stream")) {
    send(w, notice("the slot's answer is not an event stream"));
    return;
  }
  if (!send(w, notice("connected"))) return;

  httpBodyDecoder body(head->framing, head->length);
  std::string events;  // decoded bytes not yet passed on: at most part of one event
  // The read that completed the head may have brought the first body bytes. They are fed before
  // the next read, or events already here would be lost.
  std::string incoming = raw.substr(headEnd + 4);
  raw.clear();
  while (true) {
    if (auto r = body.feed(incoming, events); !r) {
      send(w, notice("the slot's stream is malformed: " + r.error().message()));
      return;
    }
    incoming.clear();
    // Whole events alone, so that the relay's own notices never land inside one.
    if (auto end = events.rfind("\n\n"); end != std::string::npos) {
      // With "data: a\n\ndata: b" in the buffer, the first event goes out with its blank line, and
      // "data: b" stays until its own arrives.
      if (!send(w, std::string_view(events).substr(0, end + 2))) return;
      events.erase(0, end + 2);
    }
    // Whole events have left the buffer by now, so this measures a single unfinished event,
    // however many came in one read.
    if (events.size() > opts.maxEventBytes) {
      send(w, notice("the slot sent an event too long to relay"));
      return;
    }
    if (body.done()) break;
    switch (reader.read(incoming)) {
      case slotReader::Got::bytes: continue;
      case slotReader::Got::quit: return;
      case slotReader::Got::end:
        // done() was false just above, so a chunked or fixed-length body is cut short here. For
        // untilClose the closed connection is the regular end.
        if (head->framing != httpBodyDecoder::Framing::untilClose) {
          send(w, notice("the slot closed the stream in the middle"));
          return;
        }
        break;
      case slotReader::Got::failed: send(w, notice(reader.failure)); return;
    }
    // Reached only from that regular end: after new bytes, "continue" has gone round the loop, and
    // the other results have returned.
    break;
  }
  send(w, notice("the slot ended the stream"));
}

// The status is 200 before the slot has been contacted, so failures can reach the browser only as
// relay events inside the stream. X-Accel-Buffering "no" asks an nginx proxy in between to pass
// events on without collecting them.
http::ServerResponse serveRelayedThoughts(std::string slotURL, std::string authorization, RelayOptions opts) {
  http::ServerResponse res;
  res.status = 200;
  res.headers = {{"Content-Type", "text/event-stream"}, {"X-Accel-Buffering", "no"}};
  // The stream function owns copies of the URL, the header value and the options, because it is
  // run after this call has returned.
  res.stream = [url = std::move(slotURL), authorization = std::move(authorization), opts](http::StreamWriter& w) {
    relayThoughts(w, url, authorization, opts);
  };
  return res;
}

}  // namespace brask::ui
