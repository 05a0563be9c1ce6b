// Durations and integers as the command line gives them (core/text):
// parseDuration, formatDuration, parseInt, parseDecimal and parseBool. A
// duration that parses prints as text that parses back to the same value;
// every 64-bit value prints and reads back exactly; integers that parse
// print back as decimal text that parses to the same number.
#include <cstring>

#include "core/text.h"
#include "fuzz.h"

namespace {

using brask::fuzz::asText;
namespace text = brask::text;
using std::chrono::nanoseconds;

void checkFormatted(nanoseconds d) {
  const std::string shown = text::formatDuration(d);
  auto back = text::parseDuration(shown);
  FUZZ_CHECK(back.has_value(), shown);
  FUZZ_CHECK(*back == d, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = asText(data, size);

  if (auto d = text::parseDuration(in)) {
    checkFormatted(*d);
  } else {
    FUZZ_CHECK(d.error().message().starts_with("time: "), d.error().message());
  }

  // The first eight bytes as a duration: every value, the extremes included.
  if (size >= sizeof(std::int64_t)) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    checkFormatted(nanoseconds(n));
  }

  for (int bits : {8, 16, 32, 64}) {
    if (auto n = text::parseInt(in, bits)) {
      if (bits < 64) FUZZ_CHECK(*n >= -(std::int64_t{1} << (bits - 1)) && *n < (std::int64_t{1} << (bits - 1)));
      auto back = text::parseDecimal(std::to_string(*n));
      FUZZ_CHECK(back && *back == *n, in);
    } else {
      FUZZ_CHECK(n.error().message().starts_with("strconv.ParseInt: parsing "), n.error().message());
    }
  }
  if (auto n = text::parseDecimal(in)) FUZZ_CHECK(*text::parseDecimal(std::to_string(*n)) == *n, in);
  (void)text::parseBool(in);
  return 0;
}
