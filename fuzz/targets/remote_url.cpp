// Remote URLs: the "owner/name" a forge command infers from a git remote
// (parseRemoteURL), and the host name of a tea login's URL (url::hostname).
// A remote with a "/" gives a result with exactly one "/" whose name part is
// the remote's last path piece; one without fails quoting the remote. A host
// name never holds a character that ends a URL's authority.
#include "core/text.h"
#include "core/url.h"
#include "forgejo/client.h"
#include "fuzz.h"

namespace {

using brask::fuzz::asText;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = asText(data, size);

  std::string_view shortened = in;
  if (shortened.size() >= 4 && shortened.ends_with(".git")) shortened.remove_suffix(4);
  auto repo = brask::forgejo::parseRemoteURL(in);
  if (shortened.find('/') == std::string_view::npos) {
    FUZZ_CHECK(!repo, *repo);
    FUZZ_CHECK(repo.error().message() == "cannot parse repo from remote URL " + brask::text::quote(shortened),
               repo.error().message());
  } else {
    FUZZ_CHECK(repo.has_value(), repo.error().message());
    FUZZ_CHECK(std::count(repo->begin(), repo->end(), '/') == 1, *repo);
    FUZZ_CHECK(repo->substr(repo->find('/') + 1) == shortened.substr(shortened.rfind('/') + 1), *repo);
  }

  if (auto host = brask::url::hostname(in)) FUZZ_CHECK(host->find_first_of("/?#@") == std::string::npos, *host);
  return 0;
}
