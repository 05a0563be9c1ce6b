// Text helpers in the forms the system prints: Go-style quoting, integer and
// duration parsing and printing, and column padding.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brask::text {

// %q: double quotes, backslash escapes for quotes, backslashes and control
// characters, printable Unicode kept, invalid UTF-8 bytes as \x.. escapes.
std::string quote(std::string_view s);
// %#q: back quotes when the text holds no back quote and only printable
// characters (tabs allowed), else as quote().
std::string backquote(std::string_view s);

// strconv.ParseInt(s, 0, bits): optional sign, 0x/0o/0b/0 prefixes,
// underscores between digits. Errors read as Go's:
//   strconv.ParseInt: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "999…": value out of range
Result<std::int64_t> parseInt(std::string_view s, int bits = 64);
// strconv.ParseInt(s, 10, 64), the form Sscanf/Atoi-like callers need.
Result<std::int64_t> parseDecimal(std::string_view s);
// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> parseBool(std::string_view s);

// time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs ms s m h.
// Errors: time: invalid duration "x"; time: missing unit in duration "1";
// time: unknown unit "d" in duration "1d".
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);
// time.Duration.String: "1h0m0s", "2h30m0s", "1.5s", "300ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Pads with spaces on the right to `width` code points (UTF-8), never cuts.
std::string padRight(std::string_view s, std::size_t width);
// Number of code points of UTF-8 text (invalid bytes count one each).
std::size_t codePoints(std::string_view s);
// The longest prefix of `s` of at most `maxBytes` bytes that does not split
// a UTF-8 character (an invalid byte counts as a character of its own).
std::string_view cutUTF8(std::string_view s, std::size_t maxBytes);

// Leading and trailing white space (Unicode-aware as Go's strings.TrimSpace
// for ASCII space, \t \n \v \f \r, U+0085, U+00A0) removed.
std::string trimSpace(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string toLower(std::string_view s);  // ASCII only
std::string toUpper(std::string_view s);  // ASCII only

// Valid UTF-8 with every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// One decoded code point as Go's utf8.DecodeRuneInString gives it: an
// invalid or truncated sequence (overlong forms and surrogates included)
// yields U+FFFD with width 1; empty input yields U+FFFD with width 0.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
inline constexpr char32_t kRuneError = 0xFFFD;
DecodedRune decodeRune(std::string_view s);
// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values past
// U+10FFFF).
void appendRune(std::string& out, char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool isPrint(char32_t r);

// Text from outside made safe to write into a log or onto a terminal: every
// control character (C0, DEL and C1, so no escape sequence survives) is
// written as an escape, \n \r \t as such, others as \x1b or \u009b, and
// so is every byte that is not valid UTF-8 (\xff); everything else, the
// backslash included, is kept. Text without such characters comes back
// unchanged, so quoted text (see quote) passes through as it is.
std::string escapeControls(std::string_view s);

// The quoting of Go's time package in its error texts: double quotes, with
// \" and \\ escaped and every control or non-ASCII byte as \xNN.
std::string quoteBytes(std::string_view s);

}  // namespace brask::text
