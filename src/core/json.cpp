#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "core/hex.h"
#include "core/text.h"

namespace brask::json {

namespace {

// A float64 as encoding/json writes it: the shortest text that reads back
// to the same value, in exponent form only below 1e-6 or from 1e21 on.
void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // JSON has no NaN or infinity; null is the closest thing a reader accepts.
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(f);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 becomes e-7, as Go writes it.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class Int>
void appendInt(std::string& out, Int v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// Writes one scalar, or an empty container whole; false for a container
// with members, which the caller opens.
template <class J>
bool writeLeaf(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
    case J::value_t::binary: out += "null"; return true;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return true;
    case J::value_t::number_integer: appendInt(out, v.template get<std::int64_t>()); return true;
    case J::value_t::number_unsigned: appendInt(out, v.template get<std::uint64_t>()); return true;
    case J::value_t::number_float: appendFloat(out, v.template get<double>()); return true;
    case J::value_t::string: appendQuoted(out, v.template get_ref<const std::string&>()); return true;
    case J::value_t::array:
      if (!v.empty()) return false;
      out += "[]";
      return true;
    case J::value_t::object:
      if (!v.empty()) return false;
      out += "{}";
      return true;
  }
  return true;
}

// Containers are written with an explicit stack rather than by recursion:
// values read from outside may nest as deep as the reader allows, more than
// a thread's stack holds frames for in every build.
template <class J>
void writeValue(std::string& out, const J& root, int indent) {
  struct Frame {
    const J* container;
    typename J::const_iterator next;
    int depth;
  };
  std::vector<Frame> stack;
  auto open = [&](const J& v, int depth) {
    if (writeLeaf(out, v)) return;
    out += v.is_object() ? '{' : '[';
    stack.push_back({&v, v.cbegin(), depth});
  };
  open(root, 0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const int depth = f.depth;
    if (f.next == f.container->cend()) {
      if (indent > 0) newline(out, indent, depth);
      out += f.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.next != f.container->cbegin()) out += ',';
    if (indent > 0) newline(out, indent, depth + 1);
    if (f.container->is_object()) {
      appendQuoted(out, f.next.key());
      out += indent > 0 ? ": " : ":";
    }
    const J& child = *f.next;
    ++f.next;
    open(child, depth + 1);  // may grow the stack: `f` is not used after this
  }
}

// ---- Reading ----------------------------------------------------------------

// Go's quoteChar: how its JSON scanner names an offending byte.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Go quotes string(c), which reads the byte as the code point U+00XX.
  std::string utf8;
  text::appendRune(utf8, c);
  std::string q = text::quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Maximum nesting, as Go's scanner allows.
constexpr std::size_t kMaxDepth = 10000;

// A recursive-descent reader that accepts what Go's encoding/json accepts
// and words its failures as Go's scanner does.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<nlohmann::json> readTop(bool allowTrailing) {
    skipSpace();
    nlohmann::json v;
    if (!value(v)) return fail(error_);
    if (allowTrailing) return v;
    skipSpace();
    if (pos_ < s_.size()) return fail(invalid("after top-level value"));
    return v;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  Error invalid(std::string_view context) const {
    return Error("invalid character " + quoteChar(peek()) + " " + std::string(context));
  }
  bool failInvalid(std::string_view context) {
    error_ = atEnd() ? Error("unexpected end of JSON input") : invalid(context);
    return false;
  }

  // One value. Containers are read with an explicit stack rather than by
  // recursion, so deep nesting from outside cannot exhaust the call stack.
  bool value(nlohmann::json& out) {
    struct Frame {
      nlohmann::json container;
      std::string key;  // the member being read, in an object
    };
    std::vector<Frame> stack;
    nlohmann::json v;
    for (;;) {
      // Read a value start: either a whole scalar or the opening of a container.
      skipSpace();
      if (atEnd()) return failInvalid("");
      const unsigned char c = peek();
      bool closed = false;  // a container that opened empty and closed at once
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) {
          error_ = Error("exceeded max depth");
          return false;
        }
        ++pos_;
        stack.push_back({c == '{' ? nlohmann::json::object() : nlohmann::json::array(), {}});
        skipSpace();
        if (!atEnd() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          v = std::move(stack.back().container);
          stack.pop_back();
          closed = true;
        } else if (c == '{') {
          if (!key(stack.back().key)) return false;
          continue;
        } else {
          continue;
        }
      }
      if (!closed && !scalar(v)) return false;
      // Hand the finished value to its container; close containers that end.
      for (;;) {
        if (stack.empty()) {
          out = std::move(v);
          return true;
        }
        Frame& top = stack.back();
        const bool isObject = top.container.is_object();
        if (isObject) {
          // A repeated key keeps its last value, as decoding into a map does.
          top.container[top.key] = std::move(v);
        } else {
          top.container.push_back(std::move(v));
        }
        skipSpace();
        if (atEnd()) return failInvalid("");
        if (peek() == ',') {
          ++pos_;
          if (isObject) {
            skipSpace();
            if (!key(top.key)) return false;
          }
          break;
        }
        if (peek() == (isObject ? '}' : ']')) {
          ++pos_;
          v = std::move(top.container);
          stack.pop_back();
          continue;
        }
        return failInvalid(isObject ? "after object key:value pair" : "after array element");
      }
    }
  }

  // An object member's key and the colon after it.
  bool key(std::string& out) {
    if (atEnd() || peek() != '"') return failInvalid("looking for beginning of object key string");
    out.clear();
    if (!string(out)) return false;
    skipSpace();
    if (atEnd() || peek() != ':') return failInvalid("after object key");
    ++pos_;
    return true;
  }

  bool scalar(nlohmann::json& out) {
    switch (peek()) {
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return literal("true", out, nlohmann::json(true));
      case 'f': return literal("false", out, nlohmann::json(false));
      case 'n': return literal("null", out, nlohmann::json(nullptr));
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return failInvalid("looking for beginning of value");
    }
  }

  bool literal(std::string_view word, nlohmann::json& out, nlohmann::json v) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (atEnd() || peek() != static_cast<unsigned char>(word[i])) {
        return failInvalid("in literal " + std::string(word) + " (expecting " +
                           quoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    out = std::move(v);
    return true;
  }

  bool digit() const { return !atEnd() && peek() >= '0' && peek() <= '9'; }

  bool number(nlohmann::json& out) {
    const std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (!digit()) return failInvalid("in numeric literal");
    }
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool isFloat = false;
    if (!atEnd() && peek() == '.') {
      isFloat = true;
      ++pos_;
      if (!digit()) return failInvalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      isFloat = true;
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return failInvalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!isFloat) {
      // Integers keep full 64-bit precision where they fit.
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        out = i;
        return true;
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        out = u;
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      error_ = Error("json: cannot unmarshal number " + std::string(first, last) + " into Go value of type float64");
      return false;
    }
    out = d;
    return true;
  }

  int hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return -2;
      const int d = hex::digit(static_cast<char>(peek()));
      if (d < 0) return -1;
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (atEnd()) return failInvalid("");
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return failInvalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return failInvalid("");
        c = peek();
        ++pos_;
        switch (c) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int r = hex4();
            if (r < 0) return failInvalid("in \\u hexadecimal character escape");
            char32_t rune = static_cast<char32_t>(r);
            if (rune >= 0xD800 && rune < 0xDC00) {
              // A high surrogate pairs with a following \uDC00-\uDFFF escape;
              // alone it becomes U+FFFD, as Go decodes it.
              std::size_t save = pos_;
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                pos_ += 2;
                int lo = hex4();
                if (lo >= 0xDC00 && lo < 0xE000) {
                  rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                } else {
                  pos_ = save;
                  rune = text::kRuneError;
                }
              } else {
                rune = text::kRuneError;
              }
            } else if (rune >= 0xDC00 && rune < 0xE000) {
              rune = text::kRuneError;
            }
            text::appendRune(out, rune);
            break;
          }
          default: --pos_; return failInvalid("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        // A run of plain ASCII goes over in one piece.
        std::size_t end = pos_ + 1;
        while (end < s_.size()) {
          auto b = static_cast<unsigned char>(s_[end]);
          if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
          ++end;
        }
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      text::DecodedRune d = text::decodeRune(s_.substr(pos_));
      if (d.rune == text::kRuneError && d.width == 1) {
        text::appendRune(out, text::kRuneError);
      } else {
        out.append(s_.substr(pos_, d.width));
      }
      pos_ += d.width;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  Error error_;
};

}  // namespace

// How Go names a JSON value's kind in unmarshal errors.
std::string kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_float: {
      std::string n;
      appendFloat(n, v.get<double>());
      return "number " + n;
    }
    case nlohmann::json::value_t::number_unsigned: return "number " + std::to_string(v.get<std::uint64_t>());
    default: return "number";
  }
}

namespace {

// The member `key`, or nullptr when it is absent or null.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Error typeError(const nlohmann::json& v, std::string_view key, std::string_view type) {
  if (key.empty()) return Error("json: cannot unmarshal " + kindName(v) + " into value of type " + std::string(type));
  return Error("json: cannot unmarshal " + kindName(v) + " into field " + text::quote(key) + " of type " +
               std::string(type));
}

namespace {

// `s` as it stands between the quotes of a JSON string: the system's
// escaping, invalid UTF-8 as U+FFFD.
void appendEscaped(std::string& out, std::string_view s) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Characters below space, the quote, the backslash and the three that
      // matter inside HTML are escaped; everything else is copied as is.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex::kLowerDigits[b >> 4];
          out += hex::kLowerDigits[b & 0xF];
          break;
      }
      start = ++i;
      continue;
    }
    text::DecodedRune d = text::decodeRune(s.substr(i));
    if (d.rune == text::kRuneError && d.width == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source, so they are escaped
    // for output that may be embedded in a script.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(s.substr(start));
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string write(const Value& v, int indent) {
  std::string out;
  writeValue(out, v, indent);
  return out;
}

std::string write(const nlohmann::json& v, int indent) {
  std::string out;
  writeValue(out, v, indent);
  return out;
}

namespace {

// compact() into `out`; with a sink, `out` is handed over whenever it holds
// `piece` bytes, and at the end.
void compactInto(std::string& out, std::string_view s, std::size_t piece, const PieceSink* sink) {
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (sink != nullptr && out.size() >= piece) {
      (*sink)(out);
      out.clear();
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (!inString) {
      if (b != ' ' && b != '\t' && b != '\n' && b != '\r') out += static_cast<char>(b);
      if (b == '"') inString = true;
      ++i;
      continue;
    }
    if (b == '\\') {
      // An escape is copied whole; \uXXXX continues with plain hex digits.
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (b == '"') inString = false;
    if (b < 0x80 && b != '<' && b != '>' && b != '&') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // One character escaped as write() escapes it inside a string.
    const std::size_t width = b < 0x80 ? 1 : text::decodeRune(s.substr(i)).width;
    appendEscaped(out, s.substr(i, width));
    i += width;
  }
  if (sink != nullptr && !out.empty()) (*sink)(out);
}

// Where a piece of `s` may end at or just before `at` without cutting a
// character: before a byte that continues none, or after three that do
// (no character is longer than four bytes).
std::size_t pieceEnd(std::string_view s, std::size_t from, std::size_t at) {
  if (at >= s.size()) return s.size();
  for (std::size_t k = at; k > from && k + 3 >= at; k--)
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return k;
  return at;
}

}  // namespace

std::string compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  compactInto(out, s, 0, nullptr);
  return out;
}

void writeCompact(std::string_view valid, std::size_t piece, const PieceSink& sink) {
  std::string out;
  out.reserve(piece + 8);
  compactInto(out, valid, piece, &sink);
}

void writeQuoted(std::string_view s, std::size_t piece, const PieceSink& sink) {
  std::string out = "\"";
  out.reserve(piece + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    // Each byte may take six: a piece of the input that fits `piece` written.
    std::size_t end = pieceEnd(s, i, i + std::max<std::size_t>(piece / 6, 4));
    if (!out.empty() && out.size() + 6 * (end - i) > piece) {
      sink(out);
      out.clear();
    }
    appendEscaped(out, s.substr(i, end - i));
    i = end;
  }
  out += '"';
  sink(out);
}

Value sortKeys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(sortKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, const Value*>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  for (const auto& [key, value] : members) out[key] = sortKeys(*value);
  return out;
}

Result<nlohmann::json> parse(std::string_view text, bool allowTrailing) { return Reader(text).readTop(allowTrailing); }

Result<nlohmann::json> parseStream(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("EOF");
  auto parsed = parse(text, /*allowTrailing=*/true);
  if (!parsed && parsed.error().message() == "unexpected end of JSON input") return fail("unexpected EOF");
  return parsed;
}

Result<std::string> getString(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = member(obj, key);
  if (m == nullptr) return std::string();
  if (!m->is_string()) return fail(typeError(*m, key, "string"));
  return m->get<std::string>();
}

Result<std::int64_t> getInt(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = member(obj, key);
  if (m == nullptr) return std::int64_t{0};
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<std::int64_t>();
  if (m->is_number_unsigned() &&
      m->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(m->get<std::uint64_t>());
  return fail(typeError(*m, key, "int64"));
}

Result<bool> getBool(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = member(obj, key);
  if (m == nullptr) return false;
  if (!m->is_boolean()) return fail(typeError(*m, key, "bool"));
  return m->get<bool>();
}

Result<const nlohmann::json*> getObject(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = member(obj, key);
  if (m != nullptr && !m->is_object()) return fail(typeError(*m, key, "object"));
  return m;
}

Result<const nlohmann::json*> getArray(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = member(obj, key);
  if (m != nullptr && !m->is_array()) return fail(typeError(*m, key, "array"));
  return m;
}

}  // namespace brask::json
