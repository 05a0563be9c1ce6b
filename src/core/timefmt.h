// Timestamps: RFC 3339 as the system writes and reads them, and the local
// date-time prefix of the dispatcher's log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brask::timefmt {

using TimePoint = std::chrono::system_clock::time_point;

// A time with the zone offset it is shown in. The zero value is Go's zero
// time: midnight UTC on 1 January of year 1.
struct Time {
  // The instant as seconds and nanoseconds since 0001-01-01T00:00:00Z, so
  // that the zero value is the zero time and years 1–9999 fit easily.
  std::int64_t seconds = 0;        // since year 1, UTC
  std::int32_t nanos = 0;          // 0..999'999'999
  std::int32_t offsetSeconds = 0;  // east of UTC; a zero offset prints as "Z"
  // True for the zero instant whatever the offset, as Go's Time.IsZero.
  bool isZero() const { return seconds == 0 && nanos == 0; }

  static Time fromTimePoint(TimePoint tp, std::int32_t offsetSeconds);
  // The time in the process's local zone (TZ honoured).
  static Time local(TimePoint tp);
  static Time utc(TimePoint tp);
  // The same instant as a system_clock time point. Instants outside what
  // the clock holds (about the years 1678–2262, the zero time among them)
  // saturate to TimePoint::min() or TimePoint::max().
  TimePoint toTimePoint() const;
  // The same instant shown with another offset.
  Time withOffset(std::int32_t offset) const {
    Time t = *this;
    t.offsetSeconds = offset;
    return t;
  }
  // Same instant, whatever the offsets.
  bool sameInstant(const Time& o) const { return seconds == o.seconds && nanos == o.nanos; }
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped (no
// fraction when zero), "Z" for a zero offset: Go's time.RFC3339Nano.
std::string formatRFC3339Nano(const Time& t);
// RFC 3339 without fraction (Go's time.RFC3339).
std::string formatRFC3339(const Time& t);
// Parses RFC 3339 with an optional fraction, as Go's time.Parse(RFC3339).
Result<Time> parseRFC3339(std::string_view s);

// The time at its own offset in a Go reference layout ("2006-01-02 15:04",
// "Jan 2 15:04:05"). Known elements: 2006 06 01 1 Jan January 02 2 _2 Mon
// Monday 15 03 3 04 4 05 5 PM pm MST Z07:00 Z0700 -07:00 -0700 -07, and a
// fraction .000 / .999 (as many digits as written) after the seconds. Any
// other text is copied. MST prints the offset as -0700 (no zone names here).
std::string formatLayout(const Time& t, std::string_view layout);

// "2006/01/02 15:04:05 " in local time: the prefix of a service log line.
std::string logPrefix(TimePoint tp);

}  // namespace brask::timefmt
