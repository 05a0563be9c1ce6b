// Timestamps (core/timefmt): parseRFC3339 never crashes, and a time it reads
// prints (with and without its fraction) as text that reads back as the same
// instant at the same offset; any instant and offset print and read back;
// layouts of any text print without crashing.
#include <cstring>

#include "core/timefmt.h"
#include "fuzz.h"

namespace {

using brask::fuzz::asText;
namespace timefmt = brask::timefmt;

// Offsets a reader accepts back: within a day either way.
bool printableOffset(std::int32_t offset) { return offset > -24 * 3600 && offset < 24 * 3600; }

void checkPrinted(const timefmt::Time& t) {
  const std::string nano = timefmt::formatRFC3339Nano(t);
  auto back = timefmt::parseRFC3339(nano);
  FUZZ_CHECK(back.has_value(), nano);
  // Printing keeps whole minutes of the offset only.
  const std::int32_t offset = t.offsetSeconds / 60 * 60;
  FUZZ_CHECK(back->offsetSeconds == offset, nano);
  FUZZ_CHECK(back->seconds + offset == t.seconds + t.offsetSeconds && back->nanos == t.nanos, nano);
  auto whole = timefmt::parseRFC3339(timefmt::formatRFC3339(t));
  FUZZ_CHECK(whole && whole->seconds == back->seconds && whole->nanos == 0, nano);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = asText(data, size);

  if (auto t = timefmt::parseRFC3339(in)) {
    FUZZ_CHECK(t->nanos >= 0 && t->nanos < 1'000'000'000, in);
    if (printableOffset(t->offsetSeconds)) checkPrinted(*t);
    (void)t->toTimePoint();
  } else {
    FUZZ_CHECK(t.error().message().starts_with("parsing time "), t.error().message());
  }

  // An instant within the years 1 to 9999 and an offset from the first
  // bytes; the rest is a layout.
  if (size >= 12) {
    std::uint64_t secs;
    std::uint32_t extra;
    std::memcpy(&secs, data, sizeof secs);
    std::memcpy(&extra, data + 8, sizeof extra);
    timefmt::Time t;
    // From 0001-01-02 to 9999-12-30: years 1 to 9999 at any offset.
    t.seconds = static_cast<std::int64_t>(secs % (315'537'897'600ULL - 2 * 86'400)) + 86'400;
    t.nanos = static_cast<std::int32_t>(extra % 1'000'000'000);
    t.offsetSeconds = static_cast<std::int32_t>(extra % (2 * 86'340)) - 86'340;
    checkPrinted(t);
    (void)timefmt::formatLayout(t, in.substr(12));
    (void)t.toTimePoint();
    (void)timefmt::Time::fromTimePoint(t.toTimePoint(), t.offsetSeconds);
  }
  return 0;
}
