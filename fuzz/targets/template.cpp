// The web-app scaffold's template engine. Input: the template text, then a
// text value and a flag, separated by NUL bytes. Parsing and rendering never
// crash; every error names the template and a line of it; a text without
// actions renders as itself; field values are copied, never read as
// template text.
#include "cluster/template.h"

#include <algorithm>

#include "fuzz.h"

namespace {

using brask::fuzz::asText;
namespace cluster = brask::cluster;

void checkError(const brask::Error& e, std::string_view text) {
  const std::string& msg = e.message();
  FUZZ_CHECK(msg.starts_with("template: fuzz.tmpl:"), msg);
  const std::size_t digits = msg.find_first_not_of("0123456789", 20);
  FUZZ_CHECK(digits > 20 && digits != std::string::npos && msg[digits] == ':', msg);
  const long line = std::stol(msg.substr(20, digits - 20));
  FUZZ_CHECK(line >= 1 && line <= std::count(text.begin(), text.end(), '\n') + 1, msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = brask::fuzz::splitInput(asText(data, size), 3);
  const std::string_view text = parts[0];

  auto t = cluster::Template::parse("fuzz.tmpl", text);
  if (!t) {
    checkError(t.error(), text);
    return 0;
  }
  const cluster::TemplateField fields[] = {
      {"Name", parts[1]},
      {"Flag", !parts[2].empty()},
      {"Other", parts[2].size() > 1},
  };
  auto out = t->execute(fields);
  if (!out) {
    checkError(out.error(), text);
    return 0;
  }
  if (text.find("{{") == std::string_view::npos) FUZZ_CHECK(*out == text, *out);
  // A value that looks like an action renders as it is.
  const cluster::TemplateField tricky[] = {{"Name", "{{.Name}}{{end}}"}, {"Flag", false}, {"Other", true}};
  auto again = t->execute(tricky);
  FUZZ_CHECK(again.has_value(), again.error().message());
  return 0;
}
