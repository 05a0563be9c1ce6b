// Relay events and the other messages between the services as both services
// read them. The dispatcher decodes a body as a wakeupEvent: one that decodes
// writes back as JSON that decodes to the same event, alone and as a queued
// item. Any body that decodes as one of the other messages (a dispatch, a
// stop, a broadcast, a slot's report, the listener's chat event) encodes to
// bytes that decode to the same message. The listener takes any body: it
// reads its members leniently (a wrong type spoils only that member), writes the
// WAKEUP line with the body exactly when the filters pass it, keeps it for
// /pending (whose answer is always a JSON array holding the body, as itself
// when valid JSON, else as a string), and hands it to the session as one
// stream-json line or as DISPATCH_* variables.
#include "agent/dispatch_router.h"
#include "agent/pending.h"
#include "agent/wakeup.h"
#include "core/json.h"
#include "core/text.h"
#include "dispatcher/state.h"
#include "fuzz.h"
#include "message/messages.h"

namespace {

using brask::fuzz::asText;
namespace agent = brask::agent;
namespace dispatcher = brask::dispatcher;
namespace json = brask::json;
namespace message = brask::message;
namespace text = brask::text;

void checkDispatcherSide(std::string_view raw) {
  auto parsed = json::parse(raw);
  if (!parsed) return;
  auto evt = message::parseWakeupEvent(*parsed);
  if (!evt) return;
  const std::string written = json::write(message::toJSON(*evt));
  auto again = json::parse(written);
  FUZZ_CHECK(again.has_value(), written);
  auto evt2 = message::parseWakeupEvent(*again);
  FUZZ_CHECK(evt2 && *evt2 == *evt, written);

  const dispatcher::queuedWork work{*evt, evt->Comment};
  const std::string item = json::write(dispatcher::toJSON(work));
  auto work2 = dispatcher::parseQueuedWork(*json::parse(item));
  FUZZ_CHECK(work2 && *work2 == work, item);
}

// A message that decodes writes back as bytes that decode to it again.
template <class Decode, class Encode>
void checkRoundTrip(std::string_view raw, Decode decode, Encode encode) {
  auto m = decode(raw);
  if (!m) return;
  const std::string written = encode(*m);
  auto again = decode(written);
  FUZZ_CHECK(again && *again == *m, written);
}

void checkMessages(std::string_view raw) {
  checkRoundTrip(raw, message::decodeDispatch, message::encodeDispatch);
  checkRoundTrip(raw, message::decodeStop, message::encodeStop);
  checkRoundTrip(raw, message::decodeBroadcast, message::encodeBroadcast);
  checkRoundTrip(raw, message::decodeSlotFree, message::encodeSlotFree);
  checkRoundTrip(raw, message::decodeSlotOpenedPR, message::encodeSlotOpenedPR);
  checkRoundTrip(raw, message::decodeChatEvent, message::encodeChatEvent);
  if (auto b = message::decodeBroadcast(raw)) FUZZ_CHECK(b->members.contains("event"), raw);
}

void checkListenerSide(std::string_view raw) {
  const message::EventView m = message::readEventView(raw);
  if (auto parsed = json::parse(raw); parsed && parsed->is_object()) {
    auto event = json::getString(*parsed, "event");
    FUZZ_CHECK(m.event == (event ? *event : ""));
    auto issue = json::getInt(*parsed, "issue");
    FUZZ_CHECK(m.issue == (issue ? *issue : 0));
  } else {
    FUZZ_CHECK(m.event.empty() && m.workflow.empty() && m.matrixRoomID.empty() && m.issue == 0);
  }

  std::vector<std::string> lines;
  std::vector<std::string> routed;
  auto pending =
      std::make_shared<agent::pendingQueue>(agent::kPendingTTL, [] { return std::chrono::system_clock::time_point{}; });
  agent::wakeupListener listener(
      {"brask-slot-1", {"dispatch", "issue_comment"}, {"ci.yml"}}, pending,
      [&](std::string_view line) { lines.emplace_back(line); },
      [&](std::string_view event, std::string_view) { routed.emplace_back(event); });
  std::vector<std::string> rooms;
  listener.watchRooms([&](const std::string& room) { rooms.push_back(room); });
  brask::http::ServerRequest req;
  req.method = "POST";
  req.body = std::string(raw);
  const auto res = listener.HandleWakeup(req);
  FUZZ_CHECK(res.status == 200 && res.body.empty());
  const bool passes =
      (m.event == "dispatch" || m.event == "issue_comment") && (m.workflow.empty() || m.workflow == "ci.yml");
  FUZZ_CHECK(lines.size() == (passes ? 1u : 0u));
  if (passes) {
    FUZZ_CHECK(lines[0] == "WAKEUP " + std::string(raw) + "\n");
    FUZZ_CHECK(routed.size() == 1 && routed[0] == m.event);
  }
  FUZZ_CHECK(rooms.size() == (m.matrixRoomID.empty() ? 0u : 1u));

  // /pending: the body comes back inside a valid array, whatever it is.
  const auto answer = listener.HandlePending(brask::http::ServerRequest{.method = "GET"});
  FUZZ_CHECK(answer.status == 200 && answer.body.ends_with("]\n"), answer.body);
  auto list = json::parse(answer.body);
  FUZZ_CHECK(list && list->is_array() && list->size() == 1, answer.body);
  if (auto parsed = json::parse(raw))
    FUZZ_CHECK((*list)[0] == *parsed, answer.body);
  else
    FUZZ_CHECK((*list)[0] == text::toValidUTF8(raw), answer.body);

  // To the session: one line of stream-json, or the command's variables.
  const std::string line = agent::formatStreamJSONMessage(raw);
  FUZZ_CHECK(line.ends_with("\n") && line.find('\n') == line.size() - 1, line);
  auto msg = json::parse(line);
  FUZZ_CHECK(msg && (*msg)["type"] == "user" && (*msg)["message"]["role"] == "user" &&
                 (*msg)["message"]["content"].is_string(),
             line);
  const auto env = agent::dispatchEnvironment(raw);
  const char* names[] = {"DISPATCH_INTENT=", "DISPATCH_SENDER=",         "DISPATCH_REPO=",          "DISPATCH_ISSUE=",
                         "DISPATCH_SLOT=",   "DISPATCH_MATRIX_ROOM_ID=", "DISPATCH_DISPATCHER_URL="};
  FUZZ_CHECK(env.size() == std::size(names));
  for (std::size_t i = 0; i < env.size(); ++i) FUZZ_CHECK(env[i].starts_with(names[i]), env[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = asText(data, size);
  checkDispatcherSide(raw);
  checkMessages(raw);
  checkListenerSide(raw);
  return 0;
}
