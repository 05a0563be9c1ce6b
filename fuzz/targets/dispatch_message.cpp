// Dispatch messages, from the dispatcher to a slot's listener and on to the
// session. Input: an event as JSON, the intent, the slot's token and room,
// and the dispatcher's bot token, separated by NUL bytes. The message
// dispatchMsg builds is one compact JSON object with its keys in ascending
// order and exactly the members its rules give; it decodes as a dispatch
// message that writes back to what reads the same; the listener reads it as a
// "dispatch" for the named room, and the on-dispatch command gets the same
// intent, repository and issue.
#include "agent/dispatch_router.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz.h"
#include "message/messages.h"
#include "peers.h"

namespace {

using brask::fuzz::asText;
namespace agent = brask::agent;
namespace dispatcher = brask::dispatcher;
namespace fuzz = brask::fuzz;
namespace json = brask::json;
namespace message = brask::message;
namespace text = brask::text;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitInput(asText(data, size), 5);
  auto parsed = json::parse(parts[0]);
  if (!parsed) return 0;
  auto evt = message::parseWakeupEvent(*parsed);
  if (!evt) return 0;
  const std::string intent(parts[1]);
  const dispatcher::SlotConfig slot{"brask-slot-1", "http://brask-slot-1", std::string(parts[2]),
                                    std::string(parts[3])};
  const std::string botToken(parts[4]);
  dispatcher::Dispatcher d(
      "o/r", "http://dispatcher:18081", "http://relay", botToken, {slot}, std::make_shared<fuzz::NoComments>(), "",
      {.client = std::make_shared<fuzz::FakeClient>(fuzz::slotListeners), .logger = &fuzz::quietLogger()});

  const std::string msg = d.dispatchMsg(intent, slot.Name, *evt);
  FUZZ_CHECK(msg.find('\n') == std::string::npos, msg);
  auto m = json::parse(msg);
  FUZZ_CHECK(m && m->is_object(), msg);
  FUZZ_CHECK(fuzz::keysAscending(msg), msg);

  const std::string room = !evt->MatrixRoomID.empty() ? evt->MatrixRoomID : text::toValidUTF8(slot.MatrixRoomID);
  const bool hasRoom = !room.empty();
  FUZZ_CHECK((*m)["event"] == "dispatch" && (*m)["dispatcher_url"] == "http://dispatcher:18081");
  FUZZ_CHECK((*m)["intent"] == text::toValidUTF8(intent), msg);
  FUZZ_CHECK((*m)["issue"] == evt->Issue && (*m)["repo"] == evt->Repo && (*m)["title"] == evt->Title &&
                 (*m)["user"] == evt->User,
             msg);
  FUZZ_CHECK(m->contains("forgejo_token") == !slot.Token.empty(), msg);
  FUZZ_CHECK(m->contains("matrix_room_id") == hasRoom, msg);
  FUZZ_CHECK(m->contains("matrix_bot_token") == (hasRoom && !botToken.empty()), msg);
  FUZZ_CHECK(m->contains("matrix_source") == !evt->MatrixRoomID.empty(), msg);
  FUZZ_CHECK(!m->contains("comment") && !m->contains("branch") && !m->contains("status"), msg);

  // The message's own decoder gives back what went in.
  auto decoded = message::decodeDispatch(msg);
  FUZZ_CHECK(decoded.has_value(), msg);
  FUZZ_CHECK(decoded->intent == text::toValidUTF8(intent) && decoded->issue == evt->Issue &&
                 decoded->repo == evt->Repo && decoded->matrixRoomID == room &&
                 decoded->matrixSource == !evt->MatrixRoomID.empty(),
             msg);
  // Written again, it reads back the same (the bytes may differ: invalid
  // UTF-8 went out as the escape \ufffd and comes back as the character).
  const std::string again = message::encodeDispatch(*decoded);
  auto redecoded = message::decodeDispatch(again);
  FUZZ_CHECK(redecoded && *redecoded == *decoded, again);

  // The listener and the session read what the dispatcher wrote.
  const message::EventView seen = message::readEventView(msg);
  FUZZ_CHECK(seen.event == "dispatch" && seen.matrixRoomID == room && seen.workflow.empty(), msg);
  FUZZ_CHECK(seen.intent == decoded->intent && seen.issue == evt->Issue && seen.repo == evt->Repo, msg);
  const auto env = agent::dispatchEnvironment(msg);
  FUZZ_CHECK(env.size() == 7);
  FUZZ_CHECK(env[0] == "DISPATCH_INTENT=" + text::toValidUTF8(intent), env[0]);
  FUZZ_CHECK(env[2] == "DISPATCH_REPO=" + evt->Repo && env[3] == "DISPATCH_ISSUE=" + std::to_string(evt->Issue));
  FUZZ_CHECK(env[5] == "DISPATCH_MATRIX_ROOM_ID=" + room &&
             env[6] == "DISPATCH_DISPATCHER_URL=http://dispatcher:18081");
  const std::string line = agent::formatStreamJSONMessage(msg);
  auto session = json::parse(line);
  FUZZ_CHECK(session && (*session)["message"]["content"].is_string(), line);
  FUZZ_CHECK((*session)["message"]["content"].get<std::string>().starts_with("[Dispatch] "), line);
  return 0;
}
