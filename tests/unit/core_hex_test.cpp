#include <gtest/gtest.h>

#include <string>

#include "core/hex.h"

namespace brask::hex {
namespace {

TEST(CoreHex, Digit) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); i++) EXPECT_EQ(digit(digits[i]), want[i]) << digits[i];
  // The neighbours of each range, and bytes past ASCII.
  for (char c : std::string("/:@G`g \0\x80\xff", 10)) EXPECT_EQ(digit(c), -1) << static_cast<int>(c);
}

TEST(CoreHex, ValueAndPercentByte) {
  struct Case {
    std::string s;
    std::size_t i, n;
    int value;    // of the n digits at i
    int percent;  // of a "%XY" at i
  } cases[] = {
      {"00e9", 0, 4, 0xe9, -1}, {"%FFFF", 1, 4, 0xffff, -1},
      {"%41", 0, 0, 0, 0x41},   {"a%7e", 1, 2, -1, 0x7e},
      {"%7E", 0, 3, -1, 0x7e},  {"%4", 0, 3, -1, -1},
      {"%4", 1, 2, -1, -1},     {"%zz", 1, 2, -1, -1},
      {"%g1", 1, 1, -1, -1},    {"41", 0, 2, 0x41, -1},
      {"%", 0, 1, -1, -1},      {"abc", 3, 0, 0, -1},
      {"abc", 4, 1, -1, -1},    {"fffffff", 0, 7, 0xfffffff, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " at " + std::to_string(c.i));
    EXPECT_EQ(value(c.s, c.i, c.n), c.value);
    EXPECT_EQ(percentByte(c.s, c.i), c.percent);
  }
}

}  // namespace
}  // namespace brask::hex
