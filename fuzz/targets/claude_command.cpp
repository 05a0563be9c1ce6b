// "/claude" requests in forge comments (parseClaudeCommand) and "!claude"
// chat messages (the dispatcher's chat intake). A comment holds a request
// exactly when "/claude" occurs in it in any case; the intent is one line,
// trimmed; a stop carries no intent. A chat message becomes a request
// exactly when it begins with "!claude" after trimming, and the request is
// routed with its trimmed intent (or the default one).
#include "core/text.h"
#include "dispatcher/state.h"
#include "fuzz.h"
#include "peers.h"

namespace {

using brask::fuzz::asText;
namespace dispatcher = brask::dispatcher;
namespace fuzz = brask::fuzz;
namespace text = brask::text;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = asText(data, size);

  const dispatcher::claudeCommand cmd = dispatcher::parseClaudeCommand(in);
  FUZZ_CHECK(cmd.found == (text::toLower(in).find("/claude") != std::string::npos));
  FUZZ_CHECK(cmd.intent.find('\n') == std::string::npos, cmd.intent);
  FUZZ_CHECK(text::trimSpace(cmd.intent) == cmd.intent, cmd.intent);
  if (!cmd.found) FUZZ_CHECK(cmd.intent.empty() && !cmd.stop);
  if (cmd.stop) FUZZ_CHECK(cmd.intent.empty());
  if (cmd.found && !cmd.stop) {
    const std::string lower = text::toLower(cmd.intent);
    FUZZ_CHECK(lower != "stop" && lower != "cancel", cmd.intent);
  }

  // The chat path: with no slots the request lands in the queue, where its
  // intent can be read back.
  dispatcher::Dispatcher d(
      "o/r", "http://dispatcher", "http://relay", "", {}, std::make_shared<fuzz::NoComments>(), "",
      {.client = std::make_shared<fuzz::FakeClient>(fuzz::slotListeners), .logger = &fuzz::quietLogger()});
  d.handleChatMessage("!room:x", "@u:x", std::string(in));
  const auto queue = d.queueSnapshot();
  const std::string msg = text::trimSpace(in);
  const bool request = text::toLower(msg).starts_with("!claude");
  FUZZ_CHECK(queue.size() == (request ? 1u : 0u));
  if (request) {
    std::string intent = text::trimSpace(std::string_view(msg).substr(7));
    if (intent.empty()) intent = dispatcher::kDefaultIntent;
    FUZZ_CHECK(queue[0].Intent == intent, queue[0].Intent);
    FUZZ_CHECK(queue[0].Evt.Comment == intent && queue[0].Evt.MatrixSource && queue[0].Evt.Repo.empty());
  }
  return 0;
}
