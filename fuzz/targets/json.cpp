// The JSON reader and writer (core/json). Any input: the reader never
// crashes; a value it reads is written (compact and indented, as read and
// with keys sorted) as valid UTF-8 with <, > and & escaped, and the writing
// reads back as the same value; compact() of a valid text reads as the same
// value; the member readers take any member of any type; quote() of the raw
// input reads back as the input with invalid UTF-8 replaced; quote() and
// compact() written in pieces join as the whole.
#include "core/json.h"

#include "core/text.h"
#include "fuzz.h"

namespace {

using brask::fuzz::asText;
namespace json = brask::json;
namespace text = brask::text;

// Outside strings the writer emits only ASCII structure; inside them it
// escapes <, > and &, so neither may appear raw anywhere.
void checkWritten(const std::string& out) {
  FUZZ_CHECK(text::toValidUTF8(out) == out, out);
  FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos, out);
}

// Reads `out` back; with `compare` the value must equal `v`. nlohmann's
// comparison and conversion recurse with large frames, so values of long
// inputs (possibly nested thousands deep) are only written and read back.
void checkReadsBack(const std::string& out, const nlohmann::json& v, bool compare) {
  checkWritten(out);
  auto again = json::parse(out);
  FUZZ_CHECK(again.has_value(), out);
  if (compare) FUZZ_CHECK(*again == v, out);
}

void checkRoundTrip(const nlohmann::json& v, bool compare) {
  for (int indent : {0, 2}) checkReadsBack(json::write(v, indent), v, compare);
  if (!compare) return;
  const json::Value ordered(v);
  checkReadsBack(json::write(ordered), v, compare);
  const json::Value sorted = json::sortKeys(ordered);
  FUZZ_CHECK(json::write(sorted) == json::write(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = asText(data, size);
  const bool compare = size <= 2048;

  auto strict = json::parse(in);
  auto lenient = json::parse(in, /*allowTrailing=*/true);
  // Whatever reads as a whole also reads with trailing text allowed.
  if (strict) {
    FUZZ_CHECK(lenient && (!compare || *lenient == *strict));
    checkReadsBack(json::compact(in), *strict, compare);
  }
  if (lenient) {
    checkRoundTrip(*lenient, compare);
    if (lenient->is_object()) {
      for (auto it = lenient->begin(); it != lenient->end(); ++it) {
        (void)json::getString(*lenient, it.key());
        (void)json::getInt(*lenient, it.key());
        (void)json::getBool(*lenient, it.key());
      }
    }
  } else {
    FUZZ_CHECK(!lenient.error().message().empty());
  }

  const std::string quoted = json::quote(in);
  checkWritten(quoted);
  // Written in pieces, both writers give what they give whole.
  const std::size_t piece = 1 + size % 97;
  std::string pieces;
  json::writeQuoted(in, piece, [&](std::string_view p) { pieces.append(p); });
  FUZZ_CHECK(pieces == quoted, pieces);
  if (strict) {
    pieces.clear();
    json::writeCompact(in, piece, [&](std::string_view p) { pieces.append(p); });
    FUZZ_CHECK(pieces == json::compact(in), pieces);
  }
  auto back = json::parse(quoted);
  FUZZ_CHECK(back && back->is_string(), quoted);
  FUZZ_CHECK(back->get<std::string>() == text::toValidUTF8(in), quoted);
  return 0;
}
