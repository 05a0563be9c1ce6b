/*
 * Converts between clock time points, `Time` values and text. A `Time` holds seconds counted from
 * 0001-01-01 UTC, nanoseconds within that second and an offset in seconds, so changing the offset
 * alone keeps the instant. Formatting goes through `wallClock`, which adds the offset and splits
 * the sum into a date and a time of day. Parsing goes the other way: it reads the fields in order,
 * checks their ranges, and subtracts the offset to get back to UTC. The date arithmetic is done
 * here on day counts, and the C library is asked only for the local offset.
 */
#include "core/timefmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "core/text.h"

namespace brask::timefmt {

namespace {

// Seconds from 0001-01-01 to 1970-01-01, both UTC.
constexpr std::int64_t kUnixToInternal = 62'135'596'800;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// C++ division truncates toward zero, which would put instants before 1970 on the wrong day. This
// rounds down instead: floorDiv(-1, 86400) is -1, where plain division gives 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. For 1970-01-01 the year is 1969, so era is 4 and yoe 369;
  // doy is 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil, through the same March-based 400-year eras. Day 0 becomes 719468,
// which splits into era 4 and doe 135080, then yoe 369, doy 306 and mp 10, which is January 1;
// adding the year back for January and February gives 1970.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must be 1 to 12, since it indexes the table directly; parseRFC3339 rejects other months
// before it calls this.
int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

struct Wall {
  Civil date;
  int hour, minute, second;
};

// The wall-clock reading of `t` at its own offset.
Wall wallClock(const Time& t) {
  const std::int64_t unix = t.seconds - kUnixToInternal + t.offsetSeconds;
  // With the day floored, the remainder stays within 0 to 86399 even before 1970: unix = -1 gives
  // day -1 and rem 86399, which reads 23:59:59.
  const std::int64_t days = floorDiv(unix, kSecondsPerDay);
  const std::int64_t rem = unix - days * kSecondsPerDay;
  return {civilFromDays(days), static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
          static_cast<int>(rem % 60)};
}

// Appends `v` (0 <= v) in exactly `width` digits, leading zeros first.
void appendDigits(std::string& out, std::int64_t v, int width) {
  // The buffer bounds `width` at 20. Digits of `v` beyond `width` are dropped silently, so callers
  // must choose a width that holds the value.
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Timestamps go into every listing and state file, so they are written
// digit by digit rather than through a format string.
std::string format(const Time& t, bool withFraction) {
  const Wall w = wallClock(t);
  std::string out;
  out.reserve(36);
  // Only years of 0 to 9999 fit the four-digit writer; a fifth digit would be lost and a minus
  // sign could not be written.
  if (w.date.year >= 0 && w.date.year <= 9999)
    appendDigits(out, w.date.year, 4);
  else
    out = fmt::format("{:04d}", w.date.year);
  out += '-';
  appendDigits(out, w.date.month, 2);
  out += '-';
  appendDigits(out, w.date.day, 2);
  out += 'T';
  appendDigits(out, w.hour, 2);
  out += ':';
  appendDigits(out, w.minute, 2);
  out += ':';
  appendDigits(out, w.second, 2);
  // The test for zero also protects the loop below, which would never end on 0 because 0 % 10
  // stays 0.
  if (withFraction && t.nanos != 0) {
    // Each trailing zero removed also lowers the width, so leading zeros survive: 5,000,000 ns
    // becomes 5 with 3 digits, written ".005".
    int nanos = t.nanos, digits = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --digits;
    }
    out += '.';
    appendDigits(out, nanos, digits);
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Seconds of an offset are not shown; minutes are truncated toward zero.
    int zone = t.offsetSeconds / 60;
    // The sign is taken after the division to minutes, so -5400 seconds gives "-01:30" while -30
    // seconds gives "+00:00".
    char sign = '+';
    if (zone < 0) {
      sign = '-';
      zone = -zone;
    }
    out += sign;
    // Two digits would cut an hour count of 100 or more, so such offsets are written at their full
    // length.
    if (zone / 60 > 99)
      out += std::to_string(zone / 60);
    else
      appendDigits(out, zone / 60, 2);
    out += ':';
    appendDigits(out, zone % 60, 2);
  }
  return out;
}

// ---- Parsing, following Go's time.Parse for the RFC 3339 layout ----------

struct ParseState {
  std::string_view value;  // what is left to read
  std::string_view orig;
};

Error parseError(const ParseState& st, std::string_view layoutElem, std::string_view valueElem) {
  return Error("parsing time " + text::quoteBytes(st.orig) + " as " + text::quoteBytes(kRFC3339Layout) +
               ": cannot parse " + text::quoteBytes(valueElem) + " as " + text::quoteBytes(layoutElem));
}

Error rangeError(const ParseState& st, std::string_view what) {
  return Error("parsing time " + text::quoteBytes(st.orig) + ": " + std::string(what) + " out of range");
}

// False past the end of the text, so callers can probe an index without checking the length first.
bool isDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits, exactly two when `fixed`.
bool getnum(std::string_view& s, bool fixed, int& n) {
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Matches a literal part of the layout; on failure the value is left at the
// first byte that differs, as Go reports it.
bool skip(std::string_view& value, std::string_view prefix) {
  for (char c : prefix) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
  }
  return true;
}

}  // namespace

// The remainder of a negative count is negative, so one second is borrowed to keep nanos within 0
// to 999,999,999: -1 ns becomes second -1 with 999,999,999 ns.
Time Time::fromTimePoint(TimePoint tp, std::int32_t offsetSeconds) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Floored without multiplying back, which would overflow at the clock's
  // lowest instant (where toTimePoint saturates).
  const std::int64_t rem = ns % 1'000'000'000;
  const std::int64_t secs = ns / 1'000'000'000 - (rem < 0 ? 1 : 0);
  Time t;
  t.seconds = secs + kUnixToInternal;
  t.nanos = static_cast<std::int32_t>(rem < 0 ? rem + 1'000'000'000 : rem);
  t.offsetSeconds = offsetSeconds;
  return t;
}

Time Time::utc(TimePoint tp) { return fromTimePoint(tp, 0); }

Time Time::local(TimePoint tp) {
  // The offset is looked up for this very instant, so daylight saving time is taken into account.
  // If localtime_r fails, the offset stays 0 and the result reads as UTC.
  Time t = fromTimePoint(tp, 0);
  const std::time_t secs = static_cast<std::time_t>(t.seconds - kUnixToInternal);
  // glibc reads TZ only on the first localtime_r unless tzset asks again.
  tzset();
  std::tm tm{};
  if (localtime_r(&secs, &tm) != nullptr) t.offsetSeconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

// The offset plays no part here, because `seconds` already counts in UTC.
TimePoint Time::toTimePoint() const {
  using Rep = TimePoint::duration::rep;
  constexpr std::int64_t kPerSecond = std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(1)).count();
  const std::int64_t unix = seconds - kUnixToInternal;
  const std::int64_t maxSecs = std::numeric_limits<Rep>::max() / kPerSecond;
  // The bounds are inclusive, so the multiplication and the added fraction below cannot overflow.
  // With a nanosecond clock maxSecs is 9,223,372,036, and any instant in that last partial second
  // becomes the maximum.
  if (unix >= maxSecs) return TimePoint::max();
  if (unix <= -maxSecs) return TimePoint::min();
  const auto sub = std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
  return TimePoint(TimePoint::duration(unix * kPerSecond) + sub);
}

std::string formatRFC3339Nano(const Time& t) { return format(t, true); }

std::string formatRFC3339(const Time& t) { return format(t, false); }

Result<Time> parseRFC3339(std::string_view s) {
  ParseState st{s, s};
  // An alias of st.value, so every prefix removed through `v` moves the parse state itself.
  std::string_view& v = st.value;
  std::string_view hold;

  // 2006: four digits.
  if (v.size() < 4 || !isDigit(v, 0)) return fail(parseError(st, "2006", v));
  std::int64_t year = 0;
  for (char c : v.substr(0, 4)) {
    if (c < '0' || c > '9') return fail(parseError(st, "2006", v));
    year = year * 10 + (c - '0');
  }
  v.remove_prefix(4);

  int month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0;
  struct Field {
    std::string_view prefix;
    std::string_view elem;
    bool fixed;
    int* out;
    const char* range;
    int limit;  // exclusive upper bound; 0 when checked later
  };
  // The table holds pointers to the locals above, so the loop stores each number directly. The day
  // has no limit here because its bound depends on month and year. A second of 60 is refused, and
  // the hour alone may have a single digit, as in "T7:04:05".
  const Field fields[] = {
      {"-", "01", true, &month, "month", 13},   {"-", "02", true, &day, nullptr, 0},
      {"T", "15", false, &hour, "hour", 24},    {":", "04", true, &minute, "minute", 60},
      {":", "05", true, &second, "second", 60},
  };
  for (const Field& f : fields) {
    if (!skip(v, f.prefix)) return fail(parseError(st, f.prefix, v));
    hold = v;
    if (!getnum(v, f.fixed, *f.out)) return fail(parseError(st, f.elem, hold));
    // Month 0 passes the upper bound and needs its own test, or daysIn would read before its
    // table.
    if (f.range != nullptr && (*f.out >= f.limit || (f.out == &month && month == 0)))
      return fail(rangeError(st, f.range));
  }

  // A fraction of a second is accepted after the seconds although the
  // layout does not name one; digits past the ninth are dropped.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v, 1)) {
    std::size_t n = 2;
    while (n < v.size() && isDigit(v, n)) ++n;
    // `n` counts the separator too, so 10 means nine digits. For ".5" the first loop gives 5 and
    // the second multiplies by ten eight times, for 500,000,000 ns.
    const std::size_t used = n > 10 ? 10 : n;
    for (std::size_t i = 1; i < used; ++i) nsec = nsec * 10 + (v[i] - '0');
    for (std::size_t i = used; i < 10; ++i) nsec *= 10;
    v.remove_prefix(n);
  }

  // Z07:00
  std::int32_t offset = 0;
  // Kept because `v` moves past the offset before its sign and digits are checked, and the error
  // must quote the zone text from its start.
  hold = v;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    // The length test makes the fixed positions below valid: sign at 0, hours at 1, colon at 3,
    // minutes at 4.
    if (v.size() < 6 || v[3] != ':') return fail(parseError(st, "Z07:00", hold));
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    const char sign = v[0];
    v.remove_prefix(6);
    int hr = 0, mn = 0;
    bool ok = getnum(hh, true, hr) && getnum(mm, true, mn);
    // Offsets of 24 hours or 60 minutes are tolerated, as Go tolerates them;
    // a value out of range is reported before a malformed one.
    if (mn > 60) return fail(rangeError(st, "time zone offset minute"));
    // Tested before the sign, so "*25:00" is reported as an hour out of range and not as a
    // malformed zone.
    if (hr > 24) return fail(rangeError(st, "time zone offset hour"));
    if (!ok || (sign != '+' && sign != '-')) return fail(parseError(st, "Z07:00", hold));
    offset = (hr * 60 + mn) * 60;
    if (sign == '-') offset = -offset;
  }
  if (!v.empty()) {
    return fail(Error("parsing time " + text::quoteBytes(st.orig) + ": extra text: " + text::quoteBytes(v)));
  }
  // Possible only now that month and year are known: day 29 of month 2 passes for 2024 and fails
  // for 2023. Extra text after the zone is reported ahead of a bad day.
  if (day < 1 || day > daysIn(month, year)) return fail(rangeError(st, "day"));

  Time t;
  // The fields are a wall-clock reading, so the offset is subtracted to reach UTC:
  // 1970-01-01T01:00:00+01:00 gives exactly kUnixToInternal. wallClock adds it again when
  // printing.
  t.seconds =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second + kUnixToInternal - offset;
  t.nanos = nsec;
  t.offsetSeconds = offset;
  return t;
}

namespace {

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// `zulu` yields "Z" only for an offset of exactly 0. Without `minutes` the rest of the hour is
// dropped, so 19800 seconds gives "+05" instead of "+05:30".
std::string zone(std::int32_t offsetSeconds, bool zulu, bool colon, bool minutes) {
  if (zulu && offsetSeconds == 0) return "Z";
  int z = offsetSeconds / 60;
  char sign = '+';
  if (z < 0) {
    sign = '-';
    z = -z;
  }
  if (!minutes) return fmt::format("{}{:02d}", sign, z / 60);
  return fmt::format("{}{:02d}{}{:02d}", sign, z / 60, colon ? ":" : "", z % 60);
}

}  // namespace

// Consumes `layout` from the front, replacing each element it knows and copying other bytes. Every
// pass removes at least one byte, so the loop ends. Elements match anywhere, even inside words or
// numbers meant literally: a lone "1" becomes the month.
std::string formatLayout(const Time& t, std::string_view layout) {
  const Wall w = wallClock(t);
  const std::int64_t unix = t.seconds - kUnixToInternal + t.offsetSeconds;
  // Day 0 gives 11 % 7 = 4, Thursday in kWeekdays. The remainder can be as low as -6 before 1970,
  // and adding 11 rather than 4 keeps the index from going negative.
  const int weekday = static_cast<int>(((floorDiv(unix, kSecondsPerDay) % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const int hour12 = w.hour % 12 == 0 ? 12 : w.hour % 12;
  std::string out;
  auto take = [&layout](std::string_view elem) {
    if (!layout.starts_with(elem)) return false;
    layout.remove_prefix(elem.size());
    return true;
  };
  while (!layout.empty()) {
    // The order of tests matters: a longer element must come before any that is its prefix, such
    // as "2006" before "2", "January" before "Jan", "-07:00" before "-07" and "15" before "1".
    // "MST" prints a numeric offset, since only the offset is used here, not a zone name.
    if (take("2006"))
      out += fmt::format("{:04d}", w.date.year);
    else if (take("January"))
      out += kMonths[w.date.month - 1];
    else if (take("Jan"))
      out += kMonths[w.date.month - 1].substr(0, 3);
    else if (take("Monday"))
      out += kWeekdays[weekday];
    else if (take("Mon"))
      out += kWeekdays[weekday].substr(0, 3);
    else if (take("MST"))
      out += zone(t.offsetSeconds, false, false, true);
    else if (take("Z07:00"))
      out += zone(t.offsetSeconds, true, true, true);
    else if (take("Z0700"))
      out += zone(t.offsetSeconds, true, false, true);
    else if (take("-07:00"))
      out += zone(t.offsetSeconds, false, true, true);
    else if (take("-0700"))
      out += zone(t.offsetSeconds, false, false, true);
    else if (take("-07"))
      out += zone(t.offsetSeconds, false, false, false);
    else if (take("01"))
      out += fmt::format("{:02d}", w.date.month);
    else if (take("02"))
      out += fmt::format("{:02d}", w.date.day);
    else if (take("_2"))
      out += fmt::format("{:>2d}", w.date.day);
    else if (take("06"))
      out += fmt::format("{:02d}", w.date.year % 100);
    else if (take("15"))
      out += fmt::format("{:02d}", w.hour);
    else if (take("03"))
      out += fmt::format("{:02d}", hour12);
    else if (take("04"))
      out += fmt::format("{:02d}", w.minute);
    else if (take("05"))
      out += fmt::format("{:02d}", w.second);
    else if (take("PM"))
      out += w.hour >= 12 ? "PM" : "AM";
    else if (take("pm"))
      out += w.hour >= 12 ? "pm" : "am";
    else if (layout.size() >= 2 && (layout.starts_with(".0") || layout.starts_with(".9"))) {
      const char digit = layout[1];
      std::size_t n = 1;
      while (n < layout.size() && layout[n] == digit) ++n;
      // The fraction is cut, not rounded, to as many digits as the layout repeats, at most nine.
      // For 120,000,000 ns, ".000" gives ".120" and ".999" gives ".12"; with no digits left, the 9
      // form drops the point as well.
      std::string frac = fmt::format("{:09d}", t.nanos).substr(0, std::min<std::size_t>(n - 1, 9));
      if (digit == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) out += "." + frac;
      } else {
        out += "." + frac;
      }
      layout.remove_prefix(n);
    } else if (take("1"))
      out += fmt::format("{}", w.date.month);
    else if (take("2"))
      out += fmt::format("{}", w.date.day);
    else if (take("3"))
      out += fmt::format("{}", hour12);
    else if (take("4"))
      out += fmt::format("{}", w.minute);
    else if (take("5"))
      out += fmt::format("{}", w.second);
    else {
      out += layout.front();
      layout.remove_prefix(1);
    }
  }
  return out;
}

// Uses local time in whole seconds and ends with a space, so the message can follow directly.
std::string logPrefix(TimePoint tp) {
  const Wall w = wallClock(Time::local(tp));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", w.date.year, w.date.month, w.date.day, w.hour,
                     w.minute, w.second);
}

}  // namespace brask::timefmt
