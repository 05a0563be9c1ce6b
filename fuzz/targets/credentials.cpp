// The credential store file, as every command on a machine reads it and the
// provisioning commands rewrite it. Input: the file's content. Loading never
// crashes. A store that loads takes a save of one slot's values and then
// loads as the same entries plus that merge, from a file written as the
// system writes JSON; a store that does not load refuses the save with the
// same error and is left as it was.
#include "identity/credentials.h"

#include "core/context.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz.h"

namespace {

using brask::fuzz::asText;
namespace identity = brask::identity;

std::string storePath() { return brask::fuzz::scratchDir() + "/credentials.json"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = asText(data, size);
  FUZZ_CHECK(brask::fs::writeFile(storePath(), content, 0600).has_value());
  const brask::MapEnv env{{"BRASK_CREDENTIALS_PATH", storePath()}};

  auto before = identity::loadAllCredentials(env);
  auto saved = identity::saveSlotCredentials(env, "brask-slot-7", "", "bot-7", "", "@bot-7:x");
  if (!before) {
    FUZZ_CHECK(before.error().message().starts_with("parsing " + storePath() + ": "), before.error().message());
    FUZZ_CHECK(!saved && saved.error().message() == before.error().message(), saved.error().message());
    auto unchanged = brask::fs::readFile(storePath());
    FUZZ_CHECK(unchanged && *unchanged == content);
    return 0;
  }
  FUZZ_CHECK(saved.has_value(), saved.error().message());

  auto file = brask::fs::readFile(storePath());
  FUZZ_CHECK(file && file->ends_with("}\n"));
  FUZZ_CHECK(brask::text::toValidUTF8(*file) == *file && file->find_first_of("<>&") == std::string::npos, *file);
  auto after = identity::loadAllCredentials(env);
  FUZZ_CHECK(after.has_value(), *file);

  identity::CredentialMap want = *before;
  identity::slotCredentials& entry = want["brask-slot-7"];
  entry.forgejo_username = "bot-7";
  entry.matrix_mxid = "@bot-7:x";
  FUZZ_CHECK(*after == want, *file);
  return 0;
}
