/*
 * Checks how times are converted, printed and parsed: RFC 3339 text, Go-style layouts, the local
 * zone and the prefix of log lines. A Time holds seconds counted from year 1, nanoseconds and an
 * offset, so it spans far more than the system clock, and conversion to the clock stops at the
 * clock's limits. Most expectations hang on one fixed instant, moved by fractions and offsets. The
 * tests of local time change TZ for the whole process, so they must not run beside other threads
 * that read it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/timefmt.h"

namespace brask::timefmt {
namespace {

using namespace std::chrono_literals;

// 2024-03-05T14:07:09Z
constexpr std::int64_t kUnix = 1709647629;

// The nanoseconds are added to the seconds, also before 1970: at(-1, 1) is one nanosecond after
// 23:59:59 on the last day of 1969. The cast fits the sum to the precision of the clock.
TimePoint at(std::int64_t unix, std::int64_t nanos = 0) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(unix) + std::chrono::nanoseconds(nanos)));
}

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before TZ is set, because setenv may invalidate the pointer getenv
    // returned. tzset then makes the C library take up the new zone.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    // A variable that was absent is removed again and not set to an empty string, which the C
    // library would read as a zone setting of its own.
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string.
  std::optional<std::string> old_;
};

TEST(CoreTimeFormat, RFC3339NanoAsGo) {
  struct Case {
    TimePoint tp;
    std::int32_t offset;
    std::string nano, plain;
  };
  // The offset moves the printed clock but not the instant: 14:07:09 at -05:30 reads 08:37:09. The
  // long form drops trailing zeros of the fraction, and the plain form cuts the fraction off
  // without rounding, so the last nanosecond of 1969 still prints as 23:59:59.
  const Case cases[] = {
      {at(kUnix), 0, "2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {at(kUnix, 500'000'000), 0, "2024-03-05T14:07:09.5Z", "2024-03-05T14:07:09Z"},
      {at(kUnix, 123'456'789), 7200, "2024-03-05T16:07:09.123456789+02:00", "2024-03-05T16:07:09+02:00"},
      {at(kUnix, 1'000), -5 * 3600 - 1800, "2024-03-05T08:37:09.000001-05:30", "2024-03-05T08:37:09-05:30"},
      {at(0), 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(-1, 999'999'999), 0, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {at(951782400), 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    Time t = Time::fromTimePoint(c.tp, c.offset);
    EXPECT_EQ(formatRFC3339Nano(t), c.nano);
    EXPECT_EQ(formatRFC3339(t), c.plain);
    // The way back must give the same instant whatever the offset.
    EXPECT_EQ(t.toTimePoint(), c.tp);
  }
}

TEST(CoreTimeFormat, ZeroTime) {
  // A default Time is midnight on the first day of year 1 in UTC, and isZero means that moment,
  // not the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::utc(at(0)).isZero());
  // The clock cannot hold year 1; the conversion saturates instead of wrapping.
  EXPECT_EQ(zero.toTimePoint(), TimePoint::min());
  // and back again without overflow.
  EXPECT_EQ(Time::utc(TimePoint::min()).toTimePoint(), TimePoint::min());
  // The upper limit must survive the trip as exactly as the lower one.
  EXPECT_EQ(Time::utc(TimePoint::max()).toTimePoint(), TimePoint::max());

  auto parsed = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
}

// The clock's extremes convert without overflow (the earliest once
// overflowed computing its nanoseconds) and print as the years they are.
TEST(CoreTimeFormat, ClockExtremes) {
  // Before 1970 the seconds round down so that the nanoseconds stay positive. The minimum is
  // -9223372036.854775808 s, which becomes -9223372037 s plus 145224192 ns, the fraction expected
  // here.
  const struct {
    TimePoint tp;
    const char* nano;
  } cases[] = {
      {TimePoint::min(), "1677-09-21T00:12:43.145224192Z"},
      {TimePoint::max(), "2262-04-11T23:47:16.854775807Z"},
      {at(-1, 1), "1969-12-31T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    Time t = Time::fromTimePoint(c.tp, 0);
    EXPECT_EQ(formatRFC3339Nano(t), c.nano);
    EXPECT_EQ(t.toTimePoint(), c.tp);
  }
}

TEST(CoreTimeLocal, HonoursTZ) {
  {
    // POSIX rules, so the test needs no zone database.
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    // POSIX zone strings count westward, so CET-1 lies one hour east of UTC. Summer time starts on
    // the last Sunday of March, which leaves 5 March at +01:00.
    EXPECT_EQ(formatRFC3339Nano(Time::local(at(kUnix, 250'000'000))), "2024-03-05T15:07:09.25+01:00");
    EXPECT_EQ(formatRFC3339(Time::local(at(1719835200))), "2024-07-01T14:00:00+02:00");  // summer time
    // The prefix drops the fraction without rounding, so .999 stays at second 09, and it ends with
    // the space that parts it from the message.
    EXPECT_EQ(logPrefix(at(kUnix, 999'000'000)), "2024/03/05 15:07:09 ");
  }
  {
    // A zone west of UTC with a half hour: 14:07:09 less 3:30 is 10:37:09. Its summer time starts
    // on the second Sunday of March, still ahead on the 5th.
    ScopedTZ tz("NST3:30NDT,M3.2.0,M11.1.0");
    EXPECT_EQ(formatRFC3339(Time::local(at(kUnix))), "2024-03-05T10:37:09-03:30");
  }
  {
    ScopedTZ tz("UTC0");
    // A local offset of zero prints as Z and not as +00:00.
    EXPECT_EQ(formatRFC3339(Time::local(at(kUnix))), "2024-03-05T14:07:09Z");
    EXPECT_EQ(logPrefix(at(kUnix)), "2024/03/05 14:07:09 ");
  }
}

TEST(CoreTimeParse, AcceptsRFC3339) {
  struct Case {
    std::string in;
    TimePoint tp;
    std::int32_t offset;
    std::string back;  // formatRFC3339Nano of the result
  };
  // Some inputs print back differently: +00:00 becomes Z, a comma before the fraction becomes a
  // point, and a tenth digit of the fraction is dropped. An offset of 24 hours is still accepted
  // and puts the instant a full day earlier.
  const Case cases[] = {
      {"2024-03-05T14:07:09Z", at(kUnix), 0, "2024-03-05T14:07:09Z"},
      {"2024-03-05T16:07:09+02:00", at(kUnix), 7200, "2024-03-05T16:07:09+02:00"},
      {"2024-03-05T08:37:09.5-05:30", at(kUnix, 500'000'000), -19800, "2024-03-05T08:37:09.5-05:30"},
      {"2024-03-05T14:07:09+00:00", at(kUnix), 0, "2024-03-05T14:07:09Z"},
      {"2024-03-05T14:07:09.1234567891Z", at(kUnix, 123'456'789), 0, "2024-03-05T14:07:09.123456789Z"},
      {"2024-03-05T14:07:09,25Z", at(kUnix, 250'000'000), 0, "2024-03-05T14:07:09.25Z"},
      {"2024-02-29T00:00:00Z", at(1709164800), 0, "2024-02-29T00:00:00Z"},
      {"2024-03-05T14:07:09+24:00", at(kUnix - 86400), 86400, "2024-03-05T14:07:09+24:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseRFC3339(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->toTimePoint(), c.tp);
    EXPECT_EQ(r->offsetSeconds, c.offset);
    EXPECT_EQ(formatRFC3339Nano(*r), c.back);
  }
}

TEST(CoreTimeParse, ErrorsAsGo) {
  // A mismatch of form names the text left over and the layout element it failed on: in 2024-3-05
  // the month needs two digits, so "3-05T14:07:09Z" is held against "01". A value out of range
  // names only the field. 29 February depends on the year, and second 60 is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"yesterday", R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"2024-03-05 14:07:09Z",
       R"(parsing time "2024-03-05 14:07:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 14:07:09Z" as "T")"},
      {"2024-3-05T14:07:09Z",
       R"(parsing time "2024-3-05T14:07:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3-05T14:07:09Z" as "01")"},
      {"2024-03-05T14:07:09",
       R"(parsing time "2024-03-05T14:07:09" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-03-05T14:07:09+0200",
       R"(parsing time "2024-03-05T14:07:09+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-03-05T14:07:09Zjunk", R"(parsing time "2024-03-05T14:07:09Zjunk": extra text: "junk")"},
      {"2024-13-05T14:07:09Z", R"(parsing time "2024-13-05T14:07:09Z": month out of range)"},
      {"2024-00-05T14:07:09Z", R"(parsing time "2024-00-05T14:07:09Z": month out of range)"},
      {"2023-02-29T14:07:09Z", R"(parsing time "2023-02-29T14:07:09Z": day out of range)"},
      {"2024-03-05T24:00:00Z", R"(parsing time "2024-03-05T24:00:00Z": hour out of range)"},
      {"2024-03-05T14:60:00Z", R"(parsing time "2024-03-05T14:60:00Z": minute out of range)"},
      {"2024-03-05T14:07:60Z", R"(parsing time "2024-03-05T14:07:60Z": second out of range)"},
      {"2024-03-05T14:07:09+25:00", R"(parsing time "2024-03-05T14:07:09+25:00": time zone offset hour out of range)"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = parseRFC3339(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(CoreTimeParse, RoundTripsFormattedTimes) {
  // The outer values are the start of year 1 and the last second of 30 December 9999. The day to
  // spare keeps the year at four digits when an offset is added.
  for (std::int64_t unix : {std::int64_t{-62135596800}, std::int64_t{0}, kUnix, std::int64_t{253402214399}}) {
    for (std::int32_t off : {0, 3600, -12600}) {
      // The clock cannot reach these years, so the conversion only supplies the offset, and the
      // seconds and nanoseconds are then set by hand.
      Time t = Time::fromTimePoint(TimePoint{}, off);
      // The constant is the number of seconds from the start of year 1 to 1970, which turns Unix
      // seconds into the count that Time keeps.
      t.seconds = unix + 62135596800;
      t.nanos = 42;
      auto r = parseRFC3339(formatRFC3339Nano(t));
      ASSERT_TRUE(r) << formatRFC3339Nano(t);
      EXPECT_EQ(r->seconds, t.seconds);
      EXPECT_EQ(r->nanos, t.nanos);
      EXPECT_EQ(r->offsetSeconds, off);
    }
  }
}

TEST(CoreTimeLayout, GoReferenceElements) {
  // 2024-03-01T14:05:09.120Z, a Friday, shown at +05:30 and at UTC.
  auto t = *parseRFC3339("2024-03-01T14:05:09.12+05:30");
  // Layouts spell out Go's reference time, Monday 2 January 2006 at 15:04:05, and text that
  // matches no element is copied. _2 pads the day with a space. Zeros in a fraction keep its width
  // and nines drop trailing zeros, so .12 s prints as .120 or .12, and a single 9 cuts it to .1.
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006-01-02 15:04", "2024-03-01 14:05"},
      {"2006-01-02", "2024-03-01"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-01T14:05:09+05:30"},
      {"Jan _2 3:04:05PM", "Mar  1 2:05:09PM"},
      {"Monday January 2 06", "Friday March 1 24"},
      {"Mon 15:04:05.000 -0700", "Fri 14:05:09.120 +0530"},
      {"05.999|05.9", "09.12|09.1"},
      {"[15h]", "[14h]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(formatLayout(t, c.layout), c.want);
  }
  // Changing the offset keeps the instant: 14:05 at +05:30 is 08:35 in UTC, and the zone element
  // prints Z.
  EXPECT_EQ(formatLayout(t.withOffset(0), "2006-01-02 15:04 Z07:00"), "2024-03-01 08:35 Z");
  // Year 1 is padded to four digits.
  EXPECT_EQ(formatLayout(Time{}, "2006-01-02 15:04:05"), "0001-01-01 00:00:00");
}

}  // namespace
}  // namespace brask::timefmt
