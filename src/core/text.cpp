/*
 * Decodes, quotes, parses and formats text in the manner of Go's standard library. decodeRune is
 * the base: codePoints, cutUTF8, quote and toValidUTF8 step through a string by the width it
 * returns, and kRuneError with width 1 marks a byte that is no UTF-8. Integers go from parseInt or
 * parseDecimal through parseIntBase to parseUint, and numError words the failures. parseDuration
 * and formatDuration work on an unsigned magnitude and handle the sign apart. The functions share
 * no changing state; the table of printable ranges is constant.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/hex.h"
#include "core/terminal.h"

namespace brask::text {

namespace {

// A range of code points with both ends included, so a single one has lo equal to hi, as in
// {0x38C, 0x38C}.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};
// Declared ahead of isPrint, which searches the table; the definition stands at the end of the
// file. The ranges must stay sorted and apart from each other, or the binary search gives wrong
// answers.
extern const RuneRange kPrintRanges[];
extern const std::size_t kPrintRangeCount;

// The high and the low four bits index the digit table in turn, so two digits are written even for
// a small byte: 0x07 gives \x07.
void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += hex::kLowerDigits[b >> 4];
  out += hex::kLowerDigits[b & 0xF];
}

// Starts at the top digit and keeps leading zeros: four digits use the shifts 12, 8, 4 and 0, so
// 0xAD gives 00ad. Bits above the asked number of digits are dropped, so the caller must pick a
// count that holds v.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex::kLowerDigits[(v >> shift) & 0xF];
}

// strconv's appendEscapedRune for a rune that is valid UTF-8.
void appendEscapedRune(std::string& out, char32_t r, char quoteChar) {
  // Has to come before the printable test: the quote and the backslash are printable and would
  // otherwise go out bare, which would end or change the quoted text.
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  // Just the runes isPrint refuses get this far. Those with a short escape return here, and the
  // rest fall to the numeric forms below.
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// strconv.CanBackquote.
bool canBackquote(std::string_view s) {
  // Nothing can be escaped between backquotes, so one rune that must not stand there as it is
  // refuses the whole text. Empty text passes.
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    s.remove_prefix(d.width);
    if (d.width > 1) {
      // A byte-order mark is invisible; everything else multi-byte is shown.
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    // The width is 1 here, so kRuneError can only mean a bad byte; a genuine U+FFFD takes three
    // bytes and was passed above.
    if (d.rune == kRuneError) return false;
    // A tab is the one ASCII control character allowed to stand raw. A newline returns false and
    // so makes backquote() fall back to the escaped form.
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// Sets bit 0x20, which turns 'X' into 'x' but also changes characters that are no letters, such as
// '[' into '{'. The result therefore means something only when compared with lower-case letters.
char lowerASCII(char c) { return static_cast<char>(c | ('x' - 'X')); }

// The input passes through quote(), so control characters and empty text stay visible in the
// message: an empty number gives strconv.ParseInt: parsing "": invalid syntax.
Error numError(std::string_view fn, std::string_view num, std::string_view what) {
  return Error("strconv." + std::string(fn) + ": parsing " + quote(num) + ": " + std::string(what));
}

// strconv.underscoreOK: underscores only between digits (a base prefix
// counts as a digit).
bool underscoreOK(std::string_view s) {
  // Holds the class of the character before: '^' at the start, '0' for a digit or a base prefix,
  // '_' for an underscore and '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    // Lets 0x_1f pass, since its underscore follows the prefix. In _1 the underscore follows '^'
    // and is refused.
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore needs a digit after it as well: 1_z fails here, and the final return catches
    // one that ends the text, as in 1_.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// How parseUint ended. It leaves n at 0 after syntax and at the largest value of the asked width
// after range; parseIntBase words the two failures differently.
enum class UintStatus { ok, syntax, range };

// strconv.ParseUint for bases 0 and 10 (the only ones the system uses).
UintStatus parseUint(std::string_view s, int base, int bits, std::uint64_t& n) {
  n = 0;
  if (s.empty()) return UintStatus::syntax;
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    // Base 0 takes the base from the prefix, and a leading 0 with no letter means octal: 017 is
    // 15. The length test asks for something after the letter, so a bare 0x is read as octal and
    // fails on the x. A lone 0 leaves no digits to read and gives 0.
    if (s[0] == '0') {
      if (s.size() >= 3 && lowerASCII(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lowerASCII(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lowerASCII(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its limit directly. For 8
  // bits the limit is 256 - 1 = 255.
  const std::uint64_t maxVal = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  // The smallest n whose product with the base no longer fits in 64 bits. In base 10 it is
  // 1844674407370955162: ten times that is 18446744073709551620, past the maximum of
  // 18446744073709551615.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  bool underscores = false;
  for (char c : s) {
    int d;
    // Skipped here and judged once after the loop, where the whole text is at hand. In base 10 an
    // underscore matches none of the branches and is a syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'z') {
      d = lowerASCII(c) - 'a' + 10;
    } else {
      n = 0;
      return UintStatus::syntax;
    }
    // Letters were turned into values up to 35, so this is where a digit too large for the base is
    // refused: 'g' is 16 in base 16, and 8 is too large in base 8.
    if (d >= base) {
      n = 0;
      return UintStatus::syntax;
    }
    // Tested before multiplying, because a product that has wrapped can no longer be told from a
    // good one.
    if (n >= cutoff) {
      n = maxVal;
      return UintStatus::range;
    }
    n *= static_cast<std::uint64_t>(base);
    std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    // The product fits, but adding the digit can still wrap, which shows as n1 < n, or pass a
    // narrower limit: with 8 bits, 25 followed by 6 gives 256, above 255.
    if (n1 < n || n1 > maxVal) {
      n = maxVal;
      return UintStatus::range;
    }
    n = n1;
  }
  // Checks s0 because the prefix counts as a digit. Without it 0x_1 would be seen as _1 and
  // refused.
  if (underscores && !underscoreOK(s0)) {
    n = 0;
    return UintStatus::syntax;
  }
  return UintStatus::ok;
}

Result<std::int64_t> parseIntBase(std::string_view s, int base, int bits) {
  constexpr std::string_view kFn = "ParseInt";
  if (s.empty()) return fail(numError(kFn, s, "invalid syntax"));
  // A width outside 1 to 64 counts as 64, which also keeps the shift for the cutoff within range.
  if (bits <= 0 || bits > 64) bits = 64;
  // Kept with its sign for the error messages, as s loses the sign below.
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  UintStatus st = parseUint(s, base, bits, un);
  if (st == UintStatus::syntax) return fail(numError(kFn, s0, "invalid syntax"));
  // The negative side reaches one further: with 8 bits the cutoff is 128, so 128 is out of range
  // while -128 is accepted. A range status from parseUint needs no branch of its own here: 300 in
  // 8 bits leaves un at 255, which fails either test.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) return fail(numError(kFn, s0, "value out of range"));
  if (neg && un > cutoff) return fail(numError(kFn, s0, "value out of range"));
  // -cutoff is representable only through unsigned negation.
  return neg ? static_cast<std::int64_t>(~un + 1) : static_cast<std::int64_t>(un);
}

// Go's unicode.IsSpace.
bool isSpace(char32_t r) {
  // These are code points, not bytes: 0x85 and 0xA0 count as spaces only once decoded. Callers
  // must pass a rune from decodeRune or decodeLastRune, never a raw byte.
  if (r <= 0xFF) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// The rune that ends just before s.size(), as utf8.DecodeLastRuneInString.
DecodedRune decodeLastRune(std::string_view s) {
  // Width 0 tells empty text from a bad last byte, which has width 1.
  if (s.empty()) return {kRuneError, 0};
  std::size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<char32_t>(s[end - 1]), 1};
  // Back up over at most three continuation bytes to a possible start byte.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  // The search backwards only proposes a start. It stops at the first byte that is no continuation
  // byte, or at the limit, and decoding then confirms or rejects it.
  std::size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = decodeRune(s.substr(start));
  // The decoded rune must reach exactly to the end. For the bytes 61 80 the search stops at 61,
  // whose width 1 falls short of 2, so the last byte alone is reported as bad.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

// Duration units ParseDuration accepts, in nanoseconds.
bool durationUnit(std::string_view u, std::uint64_t& ns) {
  // Microseconds have three spellings: us, the micro sign U+00B5 and the Greek letter U+03BC.
  // formatDuration writes the micro sign, so its output can be read back. An unknown unit leaves
  // ns untouched.
  if (u == "ns")
    ns = 1;
  else if (u == "us" || u == "\u00b5s" || u == "\u03bcs")
    ns = 1'000;
  else if (u == "ms")
    ns = 1'000'000;
  else if (u == "s")
    ns = 1'000'000'000;
  else if (u == "m")
    ns = 60'000'000'000;
  else if (u == "h")
    ns = 3'600'000'000'000;
  else
    return false;
  return true;
}

// Writes v/10^prec as ".fff" into the tail ending at w, trailing zeros and
// an empty fraction left out; returns v/10^prec.
std::uint64_t fmtFrac(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  // Digits come off the low end and are written right to left, so w moves down. print turns true
  // at the first digit that is not zero, which drops the trailing zeros: 1500000 with prec 6 skips
  // five zeros, writes .5 and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// Writes right to left, ending just before the old w and leaving w at the first digit; the buffer
// must have room in front. Zero has its own branch because the loop would write nothing for it.
void fmtInt(char* buf, std::size_t& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// Reads one rune from the front and checks it strictly. A failure has width 1, so a caller that
// skips by the width moves on over bad input too; only empty text gives width 0.
DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  // Bounds for the second byte. Some lead bytes narrow them below, and the loop puts the full
  // range back for the bytes after it.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out, as they could only begin overlong forms of ASCII; like a stray
  // continuation byte they end in the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut short costs one byte, and what follows is decoded afresh: the bytes E2 82 at
  // the end of a text give two errors of width 1.
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {kRuneError, 1};
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits. E2 82 AC starts with 0x2, becomes 0x82 and ends as
    // 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void appendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are replaced instead of being
  // written as a malformed sequence.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  // The limits 0x80, 0x800 and 0x10000 are the first values that no longer fit in 7, 11 and 16
  // bits, so the shortest form is chosen, the one decodeRune accepts.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // The value is split into 4, 6 and 6 bits: 0x20AC gives 2, 2 and 0x2C, written as E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isPrint(char32_t r) {
  // ASCII is answered without searching the table; DEL, 0x7F, is not printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const RuneRange* end = kPrintRanges + kPrintRangeCount;
  // Finds the first range that starts after r, so the one before it is the only candidate. For
  // 0x38B that is {0x38C, 0x38C}; stepping back gives {0x384, 0x38A}, which ends too early, and
  // the answer is false.
  const RuneRange* it =
      std::upper_bound(kPrintRanges, end, r, [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  // No range starts at or below r, and stepping back would leave the table.
  if (it == kPrintRanges) return false;
  --it;
  return r <= it->hi;
}

// Keeps printable runes, beyond ASCII too, and escapes the rest, so the result holds no raw
// newline or control character.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    // The width matters: a real U+FFFD in the text has width 3 and is written as it is. A bad byte
    // is taken from s[0], because the rune no longer holds its value.
    if (d.width == 1 && d.rune == kRuneError) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      appendEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

// Prefers the raw form, in which a backslash stays single, and falls back to quote() when
// canBackquote() refuses. Callers must therefore expect either kind of quote around the result.
std::string backquote(std::string_view s) {
  if (!canBackquote(s)) return quote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out.append(s);
  out += '`';
  return out;
}

// Works byte by byte without decoding, unlike quote(): U+00B5 comes out as \xc2\xb5, and a newline
// as \x0a instead of \n. parseDuration uses it for its error messages.
std::string quoteBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < ' ') {
      appendHexByte(out, b);
    } else {
      // The quote and the backslash get a backslash in front, so neither can be taken for the end
      // of the text or the start of an escape.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

// Base 0 lets prefixes and underscores in: 0x1f gives 31, 1_000 gives 1000 and 010 gives 8.
Result<std::int64_t> parseInt(std::string_view s, int bits) { return parseIntBase(s, 0, bits); }

// The base is fixed at 10, so 010 gives 10, while 0x1f and 1_000 are syntax errors. A sign is
// still accepted.
Result<std::int64_t> parseDecimal(std::string_view s) { return parseIntBase(s, 10, 64); }

// Takes exactly these twelve spellings; other mixtures of case, such as tRUE, and words such as
// yes are errors, not false.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(numError("ParseBool", s, "invalid syntax"));
}

// Adds up pairs of number and unit in a magnitude d and applies the sign at the end: 1h30m is
// 3600000000000 + 1800000000000 ns. Pairs may come in any order and repeat, and one sign covers
// them all.
Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  // 2^63 is one more than the largest signed value but is the magnitude of the smallest, so it
  // stays allowed until the sign is applied.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  auto invalid = [&] { return fail("time: invalid duration " + quoteBytes(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A single 0, signed or not, is the one number that needs no unit; 00 goes through the loop and
  // fails for want of one.
  if (s == "0") return std::chrono::nanoseconds(0);
  // Reached by empty text and by a sign with nothing after it.
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    // A pair starts with a digit or a point, which refuses a second sign, as in --1s.
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part; overflow past 2^63 is an invalid duration.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying so that v cannot wrap: ten times 922337203685477580 plus 9 still
      // fits in 64 unsigned bits. The test after it then refuses a value that has passed 2^63.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 63 bits hold only stop adding precision.
    std::uint64_t f = 0;
    // The power of ten that f is divided by: .25 leaves f at 25 and scale at 100. Both stop
    // growing together once a digit no longer fits, so their ratio holds.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // The remaining digits are still walked over, so that they are removed from s with the
        // rest and the unit can be read after them.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point must have a digit: 1.s and .5s pass, .s does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so a space becomes part of it: in "1h 30m" the
    // first unit is "h " and is reported as unknown.
    std::size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return fail("time: missing unit in duration " + quoteBytes(orig));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (!durationUnit(unitText, unit)) {
      return fail("time: unknown unit " + quoteBytes(unitText) + " in duration " + quoteBytes(orig));
    }
    // Divides instead of multiplying, which could wrap. For hours the largest v is 2562047.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For 1.5h, f is 5 and scale is 10, which adds 5 * 360000000000 = 1800000000000 ns. The cast
    // cuts off what is below a nanosecond, so 0.5ns adds 0.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negated while still unsigned, which also covers 2^63, the magnitude of the smallest signed
  // value.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(~d + 1));
  // Without a minus sign 2^63 itself has no signed form, so the positive side ends one lower.
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

// Fills the buffer from its end towards the front, the unit before its number and the seconds
// before the minutes, so no length has to be known beforehand. For 5400 s it writes 0s, then 30m,
// then 1h, which reads 1h30m0s.
std::string formatDuration(std::chrono::nanoseconds dur) {
  // The longest result, -2562047h47m16.854775808s for the smallest value, has 25 characters.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t d = dur.count();
  std::uint64_t u = static_cast<std::uint64_t>(d);
  const bool neg = d < 0;
  // Done on the unsigned value because the smallest signed one has no positive counterpart.
  if (neg) u = ~u + 1;
  if (u < 1'000'000'000) {
    // Under a second the unit shrinks instead: 1.2ms, 300µs, 5ns.
    int prec = 0;
    buf[--w] = 's';
    // Returned as a literal, since the branch below would make it 0ns; the s already written to
    // the buffer is left unused.
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The second byte of the sign goes in first, because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5, the micro sign, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // For 1200000 ns prec is 6: fmtFrac writes .2 and returns 1, and fmtInt puts the 1 in front,
    // giving 1.2ms.
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine digits part the nanoseconds from the whole seconds: 1500000000 gives .5 and leaves 1.
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    // Larger units are left out when nothing remains for them, but smaller ones are written even
    // when zero: 5 s gives 5s, and 3600 s gives 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  // Comes last because it stands first in the text.
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Counts a bad byte as one. This is no measure of columns on a screen: a letter followed by a
// combining mark counts as two.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).width);
    ++n;
  }
  return n;
}

// The result is a view into s, so it is good only while that text lives.
std::string_view cutUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t w = std::max<std::size_t>(decodeRune(s.substr(end)).width, 1);
    // A rune that would cross the limit is left out whole: U+20AC takes three bytes, so with
    // maxBytes at 2 it gives empty text.
    if (end + w > maxBytes) break;
    end += w;
  }
  return s.substr(0, end);
}

// width counts code points, not bytes, so text with accents gets as many spaces as plain text of
// the same count. Longer text is returned whole.
std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = codePoints(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Works on decoded runes, so wide and no-break spaces such as U+3000 and U+00A0 go too. Text made
// of spaces alone is used up by the first loop, and the second then has nothing to do.
std::string trimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!isSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Decoded from the end, since the last byte alone cannot tell which rune it closes.
    DecodedRune d = decodeLastRune(s);
    if (!isSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) break;
    s.remove_suffix(d.width);
  }
  return std::string(s);
}

// Keeps empty pieces: "a,,b" split at a comma gives a, an empty piece and b. Empty s with a real
// separator gives one empty piece, while with an empty separator it gives none.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // As strings.Split: one element per UTF-8 sequence.
    while (!s.empty()) {
      std::size_t w = decodeRune(s).width;
      out.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // Goes on behind the separator, so matches do not overlap: "aaa" split at "aa" gives an empty
    // piece and a. When start reaches the end of s the next search fails and adds a last empty
    // piece.
    start = pos + sep.size();
  }
}

// Empty text matches here, as it does in endsWith.
bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Changes A to Z alone. Bytes from 0x80 up stay as they are, so UTF-8 sequences remain whole and
// the length is unchanged, but letters beyond ASCII keep their case.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Works as toLower does, for a to z.
std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Replaces each bad byte on its own, so a run of them gives as many replacement characters, and
// the result can be longer than s.
std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    // The test on the width lets a U+FFFD already in the text be copied like any other rune.
    if (d.width == 1 && d.rune == kRuneError) {
      appendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

namespace {

// Code points Go's unicode.IsPrint accepts (categories L, M, N, P, S and
// U+0020), as sorted inclusive ranges. Generated from the Unicode 14 data.
const RuneRange kPrintRanges[] = {
    {0x20, 0x7E},       {0xA1, 0xAC},       {0xAE, 0x377},      {0x37A, 0x37F},     {0x384, 0x38A},
    {0x38C, 0x38C},     {0x38E, 0x3A1},     {0x3A3, 0x52F},     {0x531, 0x556},     {0x559, 0x58A},
    {0x58D, 0x58F},     {0x591, 0x5C7},     {0x5D0, 0x5EA},     {0x5EF, 0x5F4},     {0x606, 0x61B},
    {0x61D, 0x6DC},     {0x6DE, 0x70D},     {0x710, 0x74A},     {0x74D, 0x7B1},     {0x7C0, 0x7FA},
    {0x7FD, 0x82D},     {0x830, 0x83E},     {0x840, 0x85B},     {0x85E, 0x85E},     {0x860, 0x86A},
    {0x870, 0x88E},     {0x898, 0x8E1},     {0x8E3, 0x983},     {0x985, 0x98C},     {0x98F, 0x990},
    {0x993, 0x9A8},     {0x9AA, 0x9B0},     {0x9B2, 0x9B2},     {0x9B6, 0x9B9},     {0x9BC, 0x9C4},
    {0x9C7, 0x9C8},     {0x9CB, 0x9CE},     {0x9D7, 0x9D7},     {0x9DC, 0x9DD},     {0x9DF, 0x9E3},
    {0x9E6, 0x9FE},     {0xA01, 0xA03},     {0xA05, 0xA0A},     {0xA0F, 0xA10},     {0xA13, 0xA28},
    {0xA2A, 0xA30},     {0xA32, 0xA33},     {0xA35, 0xA36},     {0xA38, 0xA39},     {0xA3C, 0xA3C},
    {0xA3E, 0xA42},     {0xA47, 0xA48},     {0xA4B, 0xA4D},     {0xA51, 0xA51},     {0xA59, 0xA5C},
    {0xA5E, 0xA5E},     {0xA66, 0xA76},     {0xA81, 0xA83},     {0xA85, 0xA8D},     {0xA8F, 0xA91},
    {0xA93, 0xAA8},     {0xAAA, 0xAB0},     {0xAB2, 0xAB3},     {0xAB5, 0xAB9},     {0xABC, 0xAC5},
    {0xAC7, 0xAC9},     {0xACB, 0xACD},     {0xAD0, 0xAD0},     {0xAE0, 0xAE3},     {0xAE6, 0xAF1},
    {0xAF9, 0xAFF},     {0xB01, 0xB03},     {0xB05, 0xB0C},     {0xB0F, 0xB10},     {0xB13, 0xB28},
    {0xB2A, 0xB30},     {0xB32, 0xB33},     {0xB35, 0xB39},     {0xB3C, 0xB44},     {0xB47, 0xB48},
    {0xB4B, 0xB4D},     {0xB55, 0xB57},     {0xB5C, 0xB5D},     {0xB5F, 0xB63},     {0xB66, 0xB77},
    {0xB82, 0xB83},     {0xB85, 0xB8A},     {0xB8E, 0xB90},     {0xB92, 0xB95},     {0xB99, 0xB9A},
    {0xB9C, 0xB9C},     {0xB9E, 0xB9F},     {0xBA3, 0xBA4},     {0xBA8, 0xBAA},     {0xBAE, 0xBB9},
    {0xBBE, 0xBC2},     {0xBC6, 0xBC8},     {0xBCA, 0xBCD},     {0xBD0, 0xBD0},     {0xBD7, 0xBD7},
    {0xBE6, 0xBFA},     {0xC00, 0xC0C},     {0xC0E, 0xC10},     {0xC12, 0xC28},     {0xC2A, 0xC39},
    {0xC3C, 0xC44},     {0xC46, 0xC48},     {0xC4A, 0xC4D},     {0xC55, 0xC56},     {0xC58, 0xC5A},
    {0xC5D, 0xC5D},     {0xC60, 0xC63},     {0xC66, 0xC6F},     {0xC77, 0xC8C},     {0xC8E, 0xC90},
    {0xC92, 0xCA8},     {0xCAA, 0xCB3},     {0xCB5, 0xCB9},     {0xCBC, 0xCC4},     {0xCC6, 0xCC8},
    {0xCCA, 0xCCD},     {0xCD5, 0xCD6},     {0xCDD, 0xCDE},     {0xCE0, 0xCE3},     {0xCE6, 0xCEF},
    {0xCF1, 0xCF2},     {0xD00, 0xD0C},     {0xD0E, 0xD10},     {0xD12, 0xD44},     {0xD46, 0xD48},
    {0xD4A, 0xD4F},     {0xD54, 0xD63},     {0xD66, 0xD7F},     {0xD81, 0xD83},     {0xD85, 0xD96},
    {0xD9A, 0xDB1},     {0xDB3, 0xDBB},     {0xDBD, 0xDBD},     {0xDC0, 0xDC6},     {0xDCA, 0xDCA},
    {0xDCF, 0xDD4},     {0xDD6, 0xDD6},     {0xDD8, 0xDDF},     {0xDE6, 0xDEF},     {0xDF2, 0xDF4},
    {0xE01, 0xE3A},     {0xE3F, 0xE5B},     {0xE81, 0xE82},     {0xE84, 0xE84},     {0xE86, 0xE8A},
    {0xE8C, 0xEA3},     {0xEA5, 0xEA5},     {0xEA7, 0xEBD},     {0xEC0, 0xEC4},     {0xEC6, 0xEC6},
    {0xEC8, 0xECD},     {0xED0, 0xED9},     {0xEDC, 0xEDF},     {0xF00, 0xF47},     {0xF49, 0xF6C},
    {0xF71, 0xF97},     {0xF99, 0xFBC},     {0xFBE, 0xFCC},     {0xFCE, 0xFDA},     {0x1000, 0x10C5},
    {0x10C7, 0x10C7},   {0x10CD, 0x10CD},   {0x10D0, 0x1248},   {0x124A, 0x124D},   {0x1250, 0x1256},
    {0x1258, 0x1258},   {0x125A, 0x125D},   {0x1260, 0x1288},   {0x128A, 0x128D},   {0x1290, 0x12B0},
    {0x12B2, 0x12B5},   {0x12B8, 0x12BE},   {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},
    {0x12D8, 0x1310},   {0x1312, 0x1315},   {0x1318, 0x135A},   {0x135D, 0x137C},   {0x1380, 0x1399},
    {0x13A0, 0x13F5},   {0x13F8, 0x13FD},   {0x1400, 0x167F},   {0x1681, 0x169C},   {0x16A0, 0x16F8},
    {0x1700, 0x1715},   {0x171F, 0x1736},   {0x1740, 0x1753},   {0x1760, 0x176C},   {0x176E, 0x1770},
    {0x1772, 0x1773},   {0x1780, 0x17DD},   {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1800, 0x180D},
    {0x180F, 0x1819},   {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},   {0x1900, 0x191E},
    {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1940, 0x1940},   {0x1944, 0x196D},   {0x1970, 0x1974},
    {0x1980, 0x19AB},   {0x19B0, 0x19C9},   {0x19D0, 0x19DA},   {0x19DE, 0x1A1B},   {0x1A1E, 0x1A5E},
    {0x1A60, 0x1A7C},   {0x1A7F, 0x1A89},   {0x1A90, 0x1A99},   {0x1AA0, 0x1AAD},   {0x1AB0, 0x1ACE},
    {0x1B00, 0x1B4C},   {0x1B50, 0x1B7E},   {0x1B80, 0x1BF3},   {0x1BFC, 0x1C37},   {0x1C3B, 0x1C49},
    {0x1C4D, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CC7},   {0x1CD0, 0x1CFA},   {0x1D00, 0x1F15},
    {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},   {0x1F48, 0x1F4D},   {0x1F50, 0x1F57},   {0x1F59, 0x1F59},
    {0x1F5B, 0x1F5B},   {0x1F5D, 0x1F5D},   {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FC4},
    {0x1FC6, 0x1FD3},   {0x1FD6, 0x1FDB},   {0x1FDD, 0x1FEF},   {0x1FF2, 0x1FF4},   {0x1FF6, 0x1FFE},
    {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x2071},   {0x2074, 0x208E},   {0x2090, 0x209C},
    {0x20A0, 0x20C0},   {0x20D0, 0x20F0},   {0x2100, 0x218B},   {0x2190, 0x2426},   {0x2440, 0x244A},
    {0x2460, 0x2B73},   {0x2B76, 0x2B95},   {0x2B97, 0x2CF3},   {0x2CF9, 0x2D25},   {0x2D27, 0x2D27},
    {0x2D2D, 0x2D2D},   {0x2D30, 0x2D67},   {0x2D6F, 0x2D70},   {0x2D7F, 0x2D96},   {0x2DA0, 0x2DA6},
    {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},   {0x2DB8, 0x2DBE},   {0x2DC0, 0x2DC6},   {0x2DC8, 0x2DCE},
    {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},   {0x2DE0, 0x2E5D},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},
    {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3001, 0x303F},   {0x3041, 0x3096},   {0x3099, 0x30FF},
    {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0xA48C},
    {0xA490, 0xA4C6},   {0xA4D0, 0xA62B},   {0xA640, 0xA6F7},   {0xA700, 0xA7CA},   {0xA7D0, 0xA7D1},
    {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},   {0xA7F2, 0xA82C},   {0xA830, 0xA839},   {0xA840, 0xA877},
    {0xA880, 0xA8C5},   {0xA8CE, 0xA8D9},   {0xA8E0, 0xA953},   {0xA95F, 0xA97C},   {0xA980, 0xA9CD},
    {0xA9CF, 0xA9D9},   {0xA9DE, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},   {0xAA50, 0xAA59},
    {0xAA5C, 0xAAC2},   {0xAADB, 0xAAF6},   {0xAB01, 0xAB06},   {0xAB09, 0xAB0E},   {0xAB11, 0xAB16},
    {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},   {0xAB30, 0xAB6B},   {0xAB70, 0xABED},   {0xABF0, 0xABF9},
    {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},
    {0xFB00, 0xFB06},   {0xFB13, 0xFB17},   {0xFB1D, 0xFB36},   {0xFB38, 0xFB3C},   {0xFB3E, 0xFB3E},
    {0xFB40, 0xFB41},   {0xFB43, 0xFB44},   {0xFB46, 0xFBC2},   {0xFBD3, 0xFD8F},   {0xFD92, 0xFDC7},
    {0xFDCF, 0xFDCF},   {0xFDF0, 0xFE19},   {0xFE20, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},
    {0xFE70, 0xFE74},   {0xFE76, 0xFEFC},   {0xFF01, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0xFFE0, 0xFFE6},   {0xFFE8, 0xFFEE},   {0xFFFC, 0xFFFD},
    {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D}, {0x1003F, 0x1004D},
    {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E},
    {0x10190, 0x1019C}, {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0},
    {0x102E0, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D},
    {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D}, {0x104A0, 0x104A9}, {0x104B0, 0x104D3},
    {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563}, {0x1056F, 0x1057A}, {0x1057C, 0x1058A},
    {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9},
    {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835},
    {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10857, 0x1089E}, {0x108A7, 0x108AF},
    {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F},
    {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13},
    {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48}, {0x10A50, 0x10A58},
    {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35}, {0x10B39, 0x10B55},
    {0x10B58, 0x10B72}, {0x10B78, 0x10B91}, {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48},
    {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E},
    {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27}, {0x10F30, 0x10F59},
    {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6}, {0x11000, 0x1104D}, {0x11052, 0x11075},
    {0x1107F, 0x110BC}, {0x110BE, 0x110C2}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11134},
    {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4}, {0x11200, 0x11211},
    {0x11213, 0x1123E}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D},
    {0x1129F, 0x112A9}, {0x112B0, 0x112EA}, {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C},
    {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339},
    {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11350, 0x11350}, {0x11357, 0x11357},
    {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11400, 0x1145B}, {0x1145D, 0x11461},
    {0x11480, 0x114C7}, {0x114D0, 0x114D9}, {0x11580, 0x115B5}, {0x115B8, 0x115DD}, {0x11600, 0x11644},
    {0x11650, 0x11659}, {0x11660, 0x1166C}, {0x11680, 0x116B9}, {0x116C0, 0x116C9}, {0x11700, 0x1171A},
    {0x1171D, 0x1172B}, {0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2}, {0x118FF, 0x11906},
    {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935}, {0x11937, 0x11938},
    {0x1193B, 0x11946}, {0x11950, 0x11959}, {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119E4},
    {0x11A00, 0x11A47}, {0x11A50, 0x11AA2}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08}, {0x11C0A, 0x11C36},
    {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6},
    {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D47}, {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8}, {0x11FB0, 0x11FB0},
    {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E}, {0x12470, 0x12474}, {0x12480, 0x12543},
    {0x12F90, 0x12FF2}, {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E},
    {0x16A60, 0x16A69}, {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5},
    {0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F},
    {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152}, {0x1B164, 0x1B167},
    {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99},
    {0x1BC9C, 0x1BC9F}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5},
    {0x1D100, 0x1D126}, {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245}, {0x1D2E0, 0x1D2F3},
    {0x1D300, 0x1D356}, {0x1D360, 0x1D378}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F},
    {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB},
    {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C},
    {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550},
    {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF},
    {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E100, 0x1E12C}, {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F},
    {0x1E290, 0x1E2AE}, {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB},
    {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B},
    {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03},
    {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32},
    {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47},
    {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54},
    {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F},
    {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77},
    {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3},
    {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B}, {0x1F030, 0x1F093},
    {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD},
    {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F6D7}, {0x1F6DD, 0x1F6EC}, {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F773}, {0x1F780, 0x1F7D8},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B}, {0x1F810, 0x1F847}, {0x1F850, 0x1F859},
    {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D},
    {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C}, {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAAC}, {0x1FAB0, 0x1FABA},
    {0x1FAC0, 0x1FAC5}, {0x1FAD0, 0x1FAD9}, {0x1FAE0, 0x1FAE7}, {0x1FAF0, 0x1FAF6}, {0x1FB00, 0x1FB92},
    {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0xE0100, 0xE01EF},
};
// Taken from the array itself, so it follows when ranges are added or removed; isPrint uses it to
// find the end of its search.
const std::size_t kPrintRangeCount = sizeof kPrintRanges / sizeof kPrintRanges[0];

}  // namespace

}  // namespace brask::text

namespace brask::text {

// Without a layout the text takes the form for one line of a log: a newline becomes the two
// characters \n, so a value cannot begin a line of its own.
std::string escapeControls(std::string_view s) { return escapeControls(s, Layout::record); }

}  // namespace brask::text
