// Hexadecimal digits, read and written: the one decoder behind URL escapes,
// JSON's \u escapes and chunk sizes, and the digit tables of the escapers.
#pragma once

#include <cstddef>
#include <string_view>

namespace brask::hex {

inline constexpr char kLowerDigits[] = "0123456789abcdef";
inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

// The value of one hexadecimal digit (either case), -1 for any other byte.
constexpr int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `n` (at most 7) digits at s[i], or -1 when the text ends
// first or one of them is not a hexadecimal digit.
constexpr int value(std::string_view s, std::size_t i, std::size_t n) {
  if (i > s.size() || n > s.size() - i) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + n; k++) {
    const int d = digit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The byte a "%XY" escape at s[i] stands for, or -1 when s[i] is not "%"
// followed by two hexadecimal digits.
constexpr int percentByte(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '%') return -1;
  return static_cast<int>(value(s, i + 1, 2));
}

}  // namespace brask::hex
