/*
 * Holds the text helpers to tables of inputs and exact outputs: quoting, parsing of numbers,
 * booleans and durations, padding, trimming, splitting, cutting and escaping. Quoting, parsing and
 * splitting follow Go's strconv, time and strings packages down to the wording of the errors. The
 * parsers return a result that is tested for success before its value or its message is read. The
 * helpers that look at characters treat each byte of invalid UTF-8 as a character of its own. The
 * tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include "core/text.h"

using namespace std::chrono_literals;

namespace brask::text {
namespace {

// Both fields are std::string so that a case can hold a NUL byte, given with an explicit length.
struct StrCase {
  std::string in;
  std::string want;
};

TEST(CoreTextQuote, MatchesGoQuote) {
  const StrCase cases[] = {
      {"", R"("")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"héllo ☺ 😀", "\"héllo ☺ 😀\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},          // so is an overlong form
      {"\xe2\x82", R"("\xe2\x82")"},          // and a truncated sequence
      {"\u00a0\u200b\u2028", R"("\u00a0\u200b\u2028")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\u0085", R"("\u0085")"},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
      {"it's", R"("it's")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Text goes between backquotes only if it can stand there raw. A backquote, a line break, DEL, an
// invalid byte or a byte order mark makes the result fall back to the double-quoted form; a tab
// does not.
TEST(CoreTextQuote, BackquoteWhenPossible) {
  const StrCase cases[] = {
      {"a b", "`a b`"},
      {"", "``"},
      {"tab\there", "`tab\there`"},
      {"日本", "`日本`"},
      {"with `tick`", R"("with `tick`")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\ufeffbom", R"("\ufeffbom")"},
      {"nbsp\u00a0", "`nbsp\u00a0`"},  // multi-byte runes other than the BOM pass
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(backquote(c.in), c.want);
  }
}

// The prefix picks the base, and a bare leading zero means octal, so 017 is 8 + 7 = 15. An
// underscore may stand between digits or right after a prefix. The last two cases are the ends of
// the 64-bit range, where the negative side reaches one further than the positive.
TEST(CoreTextParseInt, Values) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x10", -16},
      {"017", 15},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000_000", 1000000},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = parseInt(in);
    // The assertion stops the test before the value of a failed result is read.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, want);
  }
}

// The offending input appears quoted in the message. 08 fails because the leading zero makes it
// octal, which has no digit 8. In 99999999999999999999x the number overflows before the x is
// reached, so the range error wins over the syntax error.
TEST(CoreTextParseInt, Errors) {
  const StrCase cases[] = {
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"12x", R"(strconv.ParseInt: parsing "12x": invalid syntax)"},
      {"08", R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"1__0", R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_1", R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"9223372036854775808", R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"\"q\"", R"(strconv.ParseInt: parsing "\"q\"": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseInt(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(CoreTextParseInt, BitSizeAndDecimal) {
  // The second argument narrows the range: 2^31 - 1 fits 32 bits and 2^31 does not, while -2^31
  // does.
  EXPECT_EQ(*parseInt("2147483647", 32), 2147483647);
  EXPECT_EQ(parseInt("2147483648", 32).error().message(),
            R"(strconv.ParseInt: parsing "2147483648": value out of range)");
  EXPECT_EQ(*parseInt("-2147483648", 32), -2147483648LL);

  // In decimal mode leading zeros carry no meaning, so -0012 is -12 and not the octal -10.
  // Prefixes and underscores are refused, with the same function name in the error as for
  // parseInt.
  EXPECT_EQ(*parseDecimal("-0012"), -12);
  EXPECT_EQ(parseDecimal("0x10").error().message(), R"(strconv.ParseInt: parsing "0x10": invalid syntax)");
  EXPECT_EQ(parseDecimal("1_0").error().message(), R"(strconv.ParseInt: parsing "1_0": invalid syntax)");
}

TEST(CoreTextParseBool, AcceptsGoForms) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*parseBool(s)) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*parseBool(s)) << s;
  EXPECT_EQ(parseBool("yes").error().message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
  // Only all lower, all upper or a leading capital is accepted; other mixtures of case are errors.
  EXPECT_EQ(parseBool("tRUE").error().message(), R"(strconv.ParseBool: parsing "tRUE": invalid syntax)");
}

// Below one second a single unit is used, with a fraction if needed. From one second up the
// smaller units are written even when zero, so 1h prints as 1h0m0s. The largest value is
// 9223372036 whole seconds, that is 2562047 hours and 2836 seconds, or 47m16s. The smallest has no
// positive counterpart in 64 bits, so it cannot simply be negated.
TEST(CoreTextDuration, Format) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1ms, "1ms"},
      {300ms, "300ms"},
      {1999999ns, "1.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {60s, "1m0s"},
      {90min, "1h30m0s"},
      {1h, "1h0m0s"},
      {2h + 30min, "2h30m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {100h + 5s, "100h0m5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(formatDuration(d), want);
  }
}

// The parts are added up and the sign covers them all, so -1.5h is -90 minutes. Only zero may go
// without a unit, and the digits before or after the point may be missing, but not both.
TEST(CoreTextDuration, Parse) {
  const std::pair<std::string, std::chrono::nanoseconds> cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"30s", 30s},
      {"15m", 15min},
      {"1h", 1h},
      {"2h30m", 2h + 30min},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"+5s", 5s},
      {"1.s", 1s},
      {".5s", 500ms},
      {"10ns", 10ns},
      {"3us", 3us},
      {"3µs", 3us},
      {"3μs", 3us},  // Greek mu as well as the micro sign
      {"1h0m0s", 1h},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},  // digits past nanoseconds are dropped
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = parseDuration(in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->count(), want.count());
  }
}

TEST(CoreTextDuration, ParseErrors) {
  const StrCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"abc", R"(time: invalid duration "abc")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1é", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"\"", R"(time: invalid duration "\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(CoreTextDuration, RoundTrips) {
  // The values cover zero, a fraction, a negative duration and units skipped in the middle, since
  // whatever formatDuration prints must parse back to the same count.
  for (std::chrono::nanoseconds d :
       std::initializer_list<std::chrono::nanoseconds>{0ns, 1ns, 1500ns, 2h + 3min + 4s + 5ms, -(90min), 7h + 1ns}) {
    auto r = parseDuration(formatDuration(d));
    ASSERT_TRUE(r) << formatDuration(d);
    EXPECT_EQ(r->count(), d.count());
  }
}

TEST(CoreTextUnicode, PaddingCountsCodePoints) {
  EXPECT_EQ(codePoints("abc"), 3u);
  EXPECT_EQ(codePoints("a…é😀"), 4u);
  // Neither byte can begin a character, so each counts as one.
  EXPECT_EQ(codePoints("\xff\xfe"), 2u);
  EXPECT_EQ(padRight("ab", 5), "ab   ");
  // The width is in code points: the text has six bytes but three characters, so two spaces bring
  // it to five.
  EXPECT_EQ(padRight("ré…", 5), "ré…  ");
  // Text already wider than the column comes back whole; padding never cuts.
  EXPECT_EQ(padRight("toolong", 3), "toolong");
}

// White space is meant in the Unicode sense, so the no-break space, U+0085 and the ideographic
// space go as well. An invalid byte is not space and stops the trimming.
TEST(CoreTextUnicode, TrimSpace) {
  const StrCase cases[] = {
      {"  a b \t\n", "a b"},
      {"\v\f\r x", "x"},
      {"\u00a0\u0085x\u3000\u2028", "x"},
      {"\u200bx", "\u200bx"},  // a zero-width space is not white space
      {"   ", ""},
      {" \xff ", "\xff"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(CoreTextUnicode, ToValidUTF8ReplacesEachBadByte) {
  EXPECT_EQ(toValidUTF8("ok é"), "ok é");
  // The literal is split because \xfe would otherwise take the b as another hex digit.
  EXPECT_EQ(toValidUTF8("a\xff\xfe"
                        "b"),
            "a\ufffd\ufffdb");
  // One replacement stands for each bad byte, not for each broken sequence: two bytes of a cut-off
  // character give two, an encoded surrogate gives three.
  EXPECT_EQ(toValidUTF8("\xe2\x82"), "\ufffd\ufffd");
  EXPECT_EQ(toValidUTF8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");
}

TEST(CoreTextStrings, SplitAsGo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // An empty input still yields one element, an empty string, and not an empty list.
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split("abc", ","), (V{"abc"}));
  // A separator at the end leaves an empty last element.
  EXPECT_EQ(split("a::b::", "::"), (V{"a", "b", ""}));
  // An empty separator splits between characters, so the two bytes of é stay together.
  EXPECT_EQ(split("aé", ""), (V{"a", "é"}));
  // Case changes touch ASCII letters only; É and é come back as they were.
  EXPECT_EQ(toLower("MiXed-É"), "mixed-É");
  EXPECT_EQ(toUpper("MiXed-é"), "MIXED-é");
  EXPECT_TRUE(startsWith("kube-slot-1", "kube-slot-"));
  EXPECT_FALSE(endsWith("a", "ab"));
}

TEST(CoreTextCut, NeverSplitsACharacter) {
  // The limit is in bytes. Five bytes of €€ end inside the second character, so the cut moves back
  // to byte 3; if not even the first character fits, the result is empty.
  struct Case {
    const char* in;
    std::size_t max;
    const char* want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"ab\xc3\xa9z", 3, "ab"},  // é is two bytes: cut before it
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},  // €€
      {"\xf0\x9f\x98\x80x", 3, ""},                     // 😀 does not fit
      {"a\xff"
       "b",
       2, "a\xff"},  // an invalid byte is one character
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cutUTF8(c.in, c.max), c.want);
  }
}

// Outside text on its way into a log or onto a terminal: no control
// character survives, so no line is split or forged and no escape sequence
// (OSC 52 writes the clipboard) reaches the terminal; the rest is kept.
TEST(CoreTextEscapeControls, EscapesEveryControlAndNothingElse) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, ümlaut and 日本", "plain text, ümlaut and 日本"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b]52;c;cHduZWQ=\x07", "\\x1b]52;c;cHduZWQ=\\x07"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},  // CSI in its 8-bit form
      {"bad \xff\xfe byte", "bad \\xff\\xfe byte"},
      {"keeps \\ and \"quotes\" and \xef\xbf\xbd", "keeps \\ and \"quotes\" and \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The trace shows the expected text because the input would put raw control characters into
    // the test output.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escapeControls(c.in), c.want);
  }
  // Already quoted text passes unchanged.
  const std::string quoted = quote("a\nb\x1b");
  // This holds because quote leaves no raw control behind and the backslashes it adds are not
  // escaped again.
  EXPECT_EQ(escapeControls(quoted), quoted);
}

}  // namespace
}  // namespace brask::text
