#include "agent/thoughts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

namespace brask::agent {

namespace {

using Clock = std::chrono::steady_clock;

// --- raw JSON members ---------------------------------------------------------
//
// "content" is passed through as the session wrote it: parsing it into a
// value and writing it again would turn 1.0 into 1 and "\u00e9" into "é".
// So the member's bytes are found in the (already validated) line and only
// compacted.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// `i` at the opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// `i` at the first byte of a value; returns the index after it.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number or a literal runs to the next delimiter.
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The raw text of member `key` of the JSON object `obj` (valid JSON), the
// last one when the key repeats, as a decoder that overwrites would keep.
std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = skipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return found;
  i = skipSpace(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    const std::size_t keyEnd = skipString(obj, i);
    std::string_view rawKey = obj.substr(i, keyEnd - i);
    bool match;
    if (rawKey.find('\\') == std::string_view::npos) {
      match = rawKey.size() >= 2 && rawKey.substr(1, rawKey.size() - 2) == key;
    } else {
      auto decoded = json::parse(rawKey);
      match = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    i = skipSpace(obj, keyEnd);
    if (i >= obj.size() || obj[i] != ':') break;
    i = skipSpace(obj, i + 1);
    const std::size_t valueEnd = skipValue(obj, i);
    if (match) found = obj.substr(i, valueEnd - i);
    i = skipSpace(obj, valueEnd);
    if (i >= obj.size() || obj[i] != ',') break;
    i = skipSpace(obj, i + 1);
  }
  return found;
}

std::string rawOrNull(std::optional<std::string_view> raw) { return raw ? json::compact(*raw) : "null"; }

// --- the log file -------------------------------------------------------------

// The log opened once and read as it grows. Complete lines are handed out;
// a last line still lacking its newline is held until a later read ends it.
class LogFollower {
 public:
  explicit LogFollower(int fd) : fd_(fd) {}
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;
  ~LogFollower() { ::close(fd_); }

  // The log lives in /tmp, where anyone may put a file first: it is read
  // only when it is a regular file of this user's or root's, never through
  // a link, and a FIFO there cannot hang the stream.
  static Result<std::unique_ptr<LogFollower>> open(const std::string& path) {
    BRASK_TRY_ASSIGN(int fd, fs::openTrusted(path, O_RDONLY, 0, {.rootMayOwn = true, .othersMayWrite = true}));
    return std::make_unique<LogFollower>(fd);
  }

  // Reads up to the current end of the file; returns the lines completed,
  // each without its line feed.
  std::vector<std::string> readLines() {
    std::vector<std::string> lines;
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file, or a read error: try again on the next poll.
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = chunk.find('\n')) != std::string_view::npos) {
        held_.append(chunk.substr(0, nl));
        lines.push_back(std::move(held_));
        held_.clear();
        chunk.remove_prefix(nl + 1);
      }
      held_.append(chunk);
    }
    return lines;
  }

 private:
  int fd_;
  std::string held_;
};

// The event for one complete log line, or nullopt when it yields none.
std::optional<std::string> eventForLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string clean = stripANSI(line);
  if (clean.empty() || clean.front() != '{') return std::nullopt;
  auto record = formatThoughtEvent(clean);
  if (!record) return std::nullopt;
  return "data: " + *record + "\n\n";
}

bool send(http::StreamWriter& w, std::string_view piece) { return w.write(piece) && w.flush(); }

// Waits `d` in slices of `slice`, looking at the client after each. False
// once the server stops or the client has gone.
bool pause(http::StreamWriter& w, std::chrono::milliseconds d, std::chrono::milliseconds slice) {
  if (slice <= std::chrono::milliseconds::zero()) slice = d;
  for (auto left = d; left > std::chrono::milliseconds::zero(); left -= slice) {
    if (w.waitStop(std::min(left, slice)) || !w.flush()) return false;
  }
  return true;
}

}  // namespace

std::string thoughtLogPath(std::string_view slot) { return "/tmp/claude-" + std::string(slot) + ".log"; }

std::string stripANSI(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto isParam = [](char c) { return (c >= '0' && c <= '9') || c == ';'; };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r') {
      ++i;
      continue;
    }
    if (c != '\x1b') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;  // a lone ESC at the end
    if (text[i + 1] != '[') {
      i += 2;
      continue;
    }
    i += 2;
    if (i < text.size() && (text[i] == '<' || text[i] == '=' || text[i] == '>' || text[i] == '?')) ++i;
    while (i < text.size() && isParam(text[i])) ++i;
    if (i < text.size()) ++i;  // the final byte
  }
  return out;
}

std::optional<std::string> formatThoughtEvent(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& obj = *parsed;

  // Every member read must have its type, whatever the line's kind: a line
  // that does not decode as a whole yields nothing.
  auto type = json::getString(obj, "type");
  auto subtype = json::getString(obj, "subtype");
  auto toolUseId = json::getString(obj, "tool_use_id");
  auto isError = json::getBool(obj, "is_error");
  auto result = json::getString(obj, "result");
  auto sessionId = json::getString(obj, "session_id");
  if (!type || !subtype || !toolUseId || !isError || !result || !sessionId) return std::nullopt;
  bool hasMessage = false;
  if (auto it = obj.find("message"); it != obj.end() && !it->is_null()) {
    if (!it->is_object() || !json::getString(*it, "role")) return std::nullopt;
    hasMessage = true;
  }

  if (*type == "system" && *subtype == "init") {
    return "{\"kind\":\"init\",\"session_id\":" + json::quote(*sessionId) + "}";
  }
  if ((*type == "assistant" || *type == "user") && hasMessage) {
    std::optional<std::string_view> message = rawMember(line, "message");
    std::optional<std::string_view> content;
    if (message) content = rawMember(*message, "content");
    return "{\"content\":" + rawOrNull(content) + ",\"kind\":" + json::quote(*type) + "}";
  }
  if (*type == "tool") {
    return "{\"content\":" + rawOrNull(rawMember(line, "content")) + ",\"is_error\":" + (*isError ? "true" : "false") +
           ",\"kind\":\"tool_result\",\"tool_use_id\":" + json::quote(*toolUseId) + "}";
  }
  if (*type == "result") {
    return "{\"kind\":\"result\",\"result\":" + json::quote(*result) + ",\"subtype\":" + json::quote(*subtype) + "}";
  }
  return std::nullopt;
}

void tailThoughts(http::StreamWriter& w, const std::string& path, const ThoughtOptions& opts) {
  std::unique_ptr<LogFollower> log;
  bool refusalSaid = false;
  while (true) {
    auto opened = LogFollower::open(path);
    if (opened) {
      log = std::move(*opened);
      break;
    }
    // A log that is there but not to be trusted is named once; the stream
    // then waits as for a session not yet started.
    if (!opened.error().is(ErrorKind::not_found) && !refusalSaid) {
      refusalSaid = true;
      if (!send(w, ": not reading the log: " + text::escapeControls(opened.error().message()) + "\n\n")) return;
    }
    if (!send(w, ": waiting for session\n\n")) return;
    if (!pause(w, opts.waitInterval, opts.pollInterval)) return;
  }
  if (!send(w, ": connected\n\n")) return;

  auto nextKeepAlive = Clock::now() + opts.keepAliveInterval;
  while (true) {
    for (const std::string& line : log->readLines()) {
      if (auto event = eventForLine(line)) {
        if (!send(w, *event)) return;
      }
    }
    auto now = Clock::now();
    if (now >= nextKeepAlive) {
      if (!send(w, ": \n\n")) return;
      nextKeepAlive += opts.keepAliveInterval;
      // A stream held up longer than a period sends one keep-alive, not a burst.
      if (nextKeepAlive <= now) nextKeepAlive = now + opts.keepAliveInterval;
    }
    const auto wait = std::min<Clock::duration>(opts.pollInterval, nextKeepAlive - now);
    // The flush tells whether the client is still there between events.
    if (w.waitStop(std::chrono::duration_cast<std::chrono::milliseconds>(wait)) || !w.flush()) return;
  }
}

http::ServerResponse serveThoughts(const http::ServerRequest&, std::string logPath, ThoughtOptions opts) {
  http::ServerResponse res;
  res.status = 200;
  res.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  res.stream = [path = std::move(logPath), opts](http::StreamWriter& w) { tailThoughts(w, path, opts); };
  return res;
}

}  // namespace brask::agent
