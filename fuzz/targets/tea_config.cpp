// The tea client's configuration, read for a Forgejo token by host: any
// YAML (or anything else) in the file yields a token or nothing, never a
// crash or an escaping exception; the first login whose URL's host matches
// decides.
#include "core/context.h"
#include "core/fs.h"
#include "fuzz.h"
#include "identity/credentials.h"

namespace {

using brask::fuzz::asText;
namespace identity = brask::identity;

// The home directory whose .config/tea/config.yml the input becomes.
const std::string& home() {
  static const std::string dir = [] {
    const std::string d = brask::fuzz::scratchDir();
    FUZZ_CHECK(brask::fs::mkdirAll(d + "/.config/tea", 0700).has_value());
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FUZZ_CHECK(brask::fs::writeFile(home() + "/.config/tea/config.yml", asText(data, size), 0600).has_value());
  const brask::MapEnv env{{"HOME", home()}};
  for (std::string_view host : {"forgejo.example.org", "", "::1", "host"}) {
    const std::string token = identity::tokenFromTeaConfig(env, host);
    (void)token;
  }
  return 0;
}
