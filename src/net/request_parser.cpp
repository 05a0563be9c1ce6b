#include "net/request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/hex.h"

namespace brask::http::net {

namespace {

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
      int c = hex::value(s, i + 2, 4);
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
    } else if (int c = hex::percentByte(s, i); c >= 0) {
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
// The tokens of a comma-separated header value, each trimmed.
template <class F>
void eachToken(std::string_view value, F f) {
  while (true) {
    auto comma = value.find(',');
    f(trimOWS(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

RequestParser::RequestParser(std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : maxHeaderBytes_(maxHeaderBytes), defaultBodyBytes_(maxBodyBytes), maxBodyBytes_(maxBodyBytes) {}

RequestParser::Step RequestParser::refuse(int status) {
  phase_ = Phase::done;
  status_ = status;
  return Step::refused;
}

void RequestParser::compact() {
  if (pos_ == 0) return;
  buf_.erase(0, pos_);
  searched_ -= std::min(searched_, pos_);
  pos_ = 0;
}

void RequestParser::release() {
  if (inRequest()) return;
  std::string().swap(buf_);
  std::string().swap(body_);
  pos_ = searched_ = 0;
}

ssize_t RequestParser::receive(const ReadFn& read) {
  if (phase_ == Phase::body && pos_ == buf_.size()) {
    // Straight into the body, whose room was taken at its start.
    const std::size_t had = body_.size();
    ssize_t got = 0;
    body_.resize_and_overwrite(declared_, [&](char* p, std::size_t) {
      got = read(p + had, declared_ - had);
      return had + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    return got;
  }
  // A chunk's data is read in larger pieces, never beyond a bound: what is
  // read past the current request waits in the buffer.
  std::size_t room = kReadChunk;
  if (phase_ == Phase::chunkData) room = std::clamp(chunkLeft_, kReadChunk, kMaxChunkRead);
  if (phase_ == Phase::body) {
    const std::size_t due = declared_ - body_.size(), buffered = buf_.size() - pos_;
    room = std::min(room, due > buffered ? due - buffered : 0);
  }
  compact();
  const std::size_t had = buf_.size();
  ssize_t got = 0;
  buf_.resize_and_overwrite(had + room, [&](char* p, std::size_t) {
    got = read(p + had, room);
    return had + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
  });
  return got;
}

void RequestParser::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = receive([&](char* dst, std::size_t room) {
      const std::size_t take = std::min(room, bytes.size());
      std::memcpy(dst, bytes.data(), take);
      bytes.remove_prefix(take);
      return static_cast<ssize_t>(take);
    });
    // What follows a body that is all in waits in the buffer.
    if (n <= 0) {
      buf_.append(bytes);
      return;
    }
  }
}

int RequestParser::nextLine(std::size_t max, int tooLong, std::string_view& line) {
  auto nl = buf_.find('\n', std::max(searched_, pos_));
  if (nl == std::string::npos) {
    if (buf_.size() - pos_ > max) return tooLong;
    searched_ = buf_.size();
    return kNeedMore;
  }
  if (nl + 1 - pos_ > max) return tooLong;
  std::size_t end = nl;
  if (end > pos_ && buf_[end - 1] == '\r') end--;
  line = std::string_view(buf_).substr(pos_, end - pos_);
  pos_ = searched_ = nl + 1;
  return line.find('\r') == std::string_view::npos ? 0 : 400;
}

RequestParser::Step RequestParser::parse() {
  Step step;
  switch (phase_) {
    case Phase::idle:
    case Phase::requestLine:
    case Phase::headers: step = parseHead(); break;
    case Phase::afterHead:
      // The engine took no decision on the body's limit: the default holds.
      if (beginBody(maxBodyBytes_) != 0) return Step::refused;
      return parse();
    case Phase::body: {
      const std::size_t n = std::min(declared_ - body_.size(), buf_.size() - pos_);
      body_.append(buf_, pos_, n);
      pos_ += n;
      if (body_.size() == declared_) phase_ = Phase::complete;
      step = phase_ == Phase::complete ? Step::complete : Step::needMore;
      break;
    }
    case Phase::chunks:
    case Phase::chunkData:
    case Phase::chunkEnd:
    case Phase::trailer: step = parseChunks(); break;
    case Phase::complete: return Step::complete;
    case Phase::done: return Step::refused;
  }
  if (step != Step::refused) compact();
  return step;
}

RequestParser::Step RequestParser::parseHead() {
  if (phase_ == Phase::idle) {
    phase_ = Phase::requestLine;
    headBytes_ = 0;
    request_ = ServerRequest{};
    http10_ = close_ = keepAlive_ = false;
    hosts_ = 0;
    contentLength_.clear();
    declared_ = 0;
    chunked_ = sawTE_ = expect100_ = false;
    maxBodyBytes_ = defaultBodyBytes_;
  }
  std::string_view line;
  // Empty lines before a request line are skipped; they count as head.
  while (phase_ == Phase::requestLine) {
    const std::size_t before = pos_;
    int f = nextLine(kMaxLine, 414, line);
    if (f == kNeedMore) return Step::needMore;
    if (f) return refuse(f);
    headBytes_ += pos_ - before;
    if (headBytes_ > maxHeaderBytes_) return refuse(431);
    if (line.empty()) continue;
    std::string_view method;
    if (!validRequestLine(line, method)) return refuse(400);
    request_.method = method;
    std::string_view target = line.substr(method.size() + 1);
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('#'));
    auto q = target.find('?');
    request_.path = decodePath(target.substr(0, q));
    if (q != std::string_view::npos) request_.query = target.substr(q + 1);
    http10_ = line.ends_with("HTTP/1.0");
    phase_ = Phase::headers;
  }
  while (true) {
    const std::size_t before = pos_;
    int f = nextLine(kMaxLine, 431, line);
    if (f == kNeedMore) return Step::needMore;
    if (f) return refuse(f);
    headBytes_ += pos_ - before;
    if (headBytes_ > maxHeaderBytes_) return refuse(431);
    if (line.empty()) return endHead();
    // A continuation line (obsolete folding) and a name with white space
    // before its colon are both refused, as the standard asks.
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return refuse(400);
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimOWS(line.substr(colon + 1));
    if (!isFieldValue(value)) return refuse(400);
    if (equalFold(name, "Content-Length")) {
      // Repeated values, or a list of them, must all agree.
      bool bad = false;
      eachToken(value, [&](std::string_view v) {
        if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) bad = true;
        if (!contentLength_.empty() && contentLength_ != v) bad = true;
        if (!bad) contentLength_ = v;
      });
      if (bad) return refuse(400);
      continue;
    }
    if (equalFold(name, "Transfer-Encoding")) {
      // Only "chunked", once; any other coding is not understood.
      if (sawTE_) return refuse(400);
      if (!equalFold(value, "chunked")) return refuse(value.empty() ? 400 : 501);
      sawTE_ = chunked_ = true;
      continue;
    }
    if (equalFold(name, "Expect") && equalFold(value, "100-continue")) {
      expect100_ = true;
      continue;
    }
    if (name.size() + value.size() + 4 > kMaxLine) return refuse(431);
    if (equalFold(name, "Host")) hosts_++;
    if (equalFold(name, "Connection"))
      eachToken(value, [this](std::string_view t) {
        close_ = close_ || equalFold(t, "close");
        keepAlive_ = keepAlive_ || equalFold(t, "keep-alive");
      });
    request_.headers.emplace_back(name, value);
  }
}

RequestParser::Step RequestParser::endHead() {
  // An HTTP/1.1 request names its host once: none or two leave it open
  // which site a proxy before us meant.
  if (!http10_ && hosts_ != 1) return refuse(400);
  // Both framings at once is how one request hides another.
  if (chunked_ && (!contentLength_.empty() || http10_)) return refuse(400);
  if (!contentLength_.empty()) {
    // Leading zeros aside, more digits than any limit has cannot fit.
    std::string_view digits = contentLength_;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 18) {
      declared_ = std::numeric_limits<std::size_t>::max();
    } else {
      for (char c : digits) declared_ = declared_ * 10 + static_cast<std::size_t>(c - '0');
    }
  }
  phase_ = Phase::afterHead;
  return Step::head;
}

int RequestParser::beginBody(std::size_t maxBodyBytes) {
  if (phase_ != Phase::afterHead) return 0;
  maxBodyBytes_ = maxBodyBytes;
  framing_ = 0;
  if (chunked_) {
    phase_ = Phase::chunks;
    return 0;
  }
  if (declared_ > maxBodyBytes_) {
    refuse(413);
    return 413;
  }
  if (declared_ == 0) {
    phase_ = Phase::complete;
    return 0;
  }
  body_.reserve(declared_);
  phase_ = Phase::body;
  return 0;
}

bool RequestParser::framing(std::size_t n) {
  framing_ += n;
  return framing_ <= body_.size() + maxHeaderBytes_;
}

RequestParser::Step RequestParser::parseChunks() {
  std::string_view line;
  while (true) {
    const std::size_t before = pos_;
    switch (phase_) {
      case Phase::chunks: {
        int f = nextLine(kMaxChunkLine, 400, line);
        if (f == kNeedMore) return Step::needMore;
        if (f) return refuse(f);
        if (!framing(pos_ - before)) return refuse(413);
        std::string_view size = trimOWS(line.substr(0, line.find(';')));
        if (size.empty() || size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
          return refuse(400);
        if (size.size() > 15) return refuse(413);  // more than any limit can hold
        std::size_t n = 0;
        for (char c : size) n = n * 16 + static_cast<std::size_t>(hex::digit(c));
        if (n == 0) {
          phase_ = Phase::trailer;
          trailer_ = 0;
          break;
        }
        if (n > maxBodyBytes_ - std::min(maxBodyBytes_, body_.size())) return refuse(413);
        chunkLeft_ = n;
        phase_ = Phase::chunkData;
        break;
      }
      case Phase::chunkData: {
        const std::size_t n = std::min(chunkLeft_, buf_.size() - pos_);
        body_.append(buf_, pos_, n);
        pos_ += n;
        chunkLeft_ -= n;
        if (chunkLeft_ > 0) return Step::needMore;
        phase_ = Phase::chunkEnd;
        break;
      }
      case Phase::chunkEnd: {
        int f = nextLine(kMaxChunkLine, 400, line);
        if (f == kNeedMore) return Step::needMore;
        if (f) return refuse(f);
        if (!line.empty()) return refuse(400);
        if (!framing(pos_ - before)) return refuse(413);
        phase_ = Phase::chunks;
        break;
      }
      case Phase::trailer: {
        // Trailer fields are read and dropped.
        int f = nextLine(kMaxLine, 431, line);
        if (f == kNeedMore) return Step::needMore;
        if (f) return refuse(f);
        trailer_ += pos_ - before;
        if (trailer_ > maxHeaderBytes_) return refuse(431);
        if (!framing(pos_ - before)) return refuse(413);
        if (line.empty()) {
          phase_ = Phase::complete;
          return Step::complete;
        }
        break;
      }
      default: return Step::needMore;
    }
  }
}

ServerRequest RequestParser::take() {
  ServerRequest r = std::move(request_);
  if (methodTakesBody(r.method)) {
    r.headers.emplace_back("Content-Length", std::to_string(body_.size()));
    r.body = std::move(body_);
  }
  body_ = std::string();
  request_ = ServerRequest{};
  phase_ = Phase::idle;
  return r;
}

}  // namespace brask::http::net
