// The dispatcher's handlers called directly with outside bodies: /wakeup
// events (comments with "/claude" requests and stops, closed pull requests,
// chat messages), /slot/free and /slot/opened-pr reports, /broadcast bodies,
// and the /slots and /queue listings. Input: requests separated by NUL
// bytes, each a selector byte and the body. Every answer is one the
// handlers document; a broadcast reaches every live slot as the request's
// object, keys sorted, with "event" added when missing; listings are valid
// JSON without tokens; the queue never passes its bound; and the state file
// always holds exactly the slots and the queue in memory.
#include <filesystem>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz.h"
#include "peers.h"

namespace {

using brask::fuzz::asText;
namespace dispatcher = brask::dispatcher;
namespace fuzz = brask::fuzz;
namespace http = brask::http;
namespace json = brask::json;
namespace text = brask::text;

std::string stateFile() { return brask::fuzz::scratchDir() + "/state.json"; }

void checkAnswer(const http::ServerResponse& r) {
  const std::string type = http::headerValue(r.headers, "Content-Type");
  if (r.status != 200) {
    FUZZ_CHECK(r.status == 400 || r.status == 404 || r.status == 405, std::to_string(r.status));
    FUZZ_CHECK(r.body.ends_with("\n") && type == "text/plain; charset=utf-8", r.body);
  } else if (!r.body.empty()) {
    FUZZ_CHECK(type == "application/json" && r.body.ends_with("\n"), r.body);
    FUZZ_CHECK(json::parse(r.body).has_value(), r.body);
    FUZZ_CHECK(r.body.find("token-") == std::string::npos, r.body);
  }
}

// What a broadcast of `body` must deliver, or nothing when it is refused.
std::optional<std::string> broadcastPayload(std::string_view body) {
  auto parsed = json::parse(body.substr(0, dispatcher::kMaxEventBody));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (!parsed->contains("event")) (*parsed)["event"] = "broadcast";
  return json::write(*parsed);
}

void checkStateFile(dispatcher::Dispatcher& d) {
  const auto slots = d.slotsSnapshot();
  const auto queue = d.queueSnapshot();
  FUZZ_CHECK(queue.size() <= dispatcher::kQueueLimit);
  for (const auto& [name, s] : slots) FUZZ_CHECK(s.Status == "free" || s.Status == "busy", s.Status);
  auto data = brask::fs::readFile(stateFile());
  if (!data) return;  // nothing changed yet
  auto st = dispatcher::decodeState(*data);
  FUZZ_CHECK(st.has_value(), *data);
  FUZZ_CHECK(st->Queue == queue, *data);
  FUZZ_CHECK(st->Slots.size() == slots.size(), *data);
  for (const auto& [name, s] : slots) {
    const dispatcher::persistedSlot& p = st->Slots[name];
    FUZZ_CHECK(p.Status == s.Status && p.AssignedIssue == s.AssignedIssue && p.AssignedRepo == s.AssignedRepo &&
                   p.OpenedPR == s.OpenedPR && p.AssignedAt.sameInstant(s.AssignedAt),
               *data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::filesystem::remove(stateFile());
  auto client = std::make_shared<fuzz::FakeClient>(fuzz::slotListeners);
  const std::vector<dispatcher::SlotConfig> slots = {
      {"brask-slot-1", "http://brask-slot-1", "token-1", "!room1:x"},
      {"brask-slot-2", "http://brask-slot-2", "", ""},
      {"down-slot", "http://down-slot", "token-3", "!room3:x"},
  };
  const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(480'000)); };
  dispatcher::Dispatcher d("o/r", "http://dispatcher", "http://relay", "bot-token-x", slots,
                           std::make_shared<fuzz::NoComments>(), stateFile(),
                           {.client = client,
                            .now = clock,
                            .localTime = [](auto tp) { return brask::timefmt::Time::fromTimePoint(tp, 3600); },
                            .logger = &fuzz::quietLogger()});
  const auto parts = fuzz::splitInput(asText(data, size));
  d.setRoomBoundMatrix(!parts.empty() && !parts[0].empty() && (parts[0][0] & 0x80) != 0);

  for (std::string_view part : parts) {
    if (part.empty()) continue;
    const unsigned char selector = static_cast<unsigned char>(part[0]) & 0x7F;
    http::ServerRequest req;
    req.method = selector & 0x40 ? "GET" : "POST";
    req.body = std::string(part.substr(1));
    http::ServerResponse res;
    switch (selector % 6) {
      case 0: res = d.HandleWakeup(req); break;
      case 1: res = d.HandleSlotFree(req); break;
      case 2: res = d.HandleSlotOpenedPR(req); break;
      case 3: {
        const std::size_t before = client->sent().size();
        res = d.HandleBroadcast(req);
        const auto sent = client->sent();
        const auto payload = broadcastPayload(req.body);
        if (req.method == "POST" && payload) {
          FUZZ_CHECK(res.status == 200 && res.body == "{\"failed\":1,\"sent\":2}\n", res.body);
          FUZZ_CHECK(sent.size() == before + slots.size());
          for (std::size_t i = before; i < sent.size(); ++i) FUZZ_CHECK(sent[i].body == *payload, sent[i].body);
        } else {
          FUZZ_CHECK(res.status != 200 && sent.size() == before);
        }
        break;
      }
      case 4: res = d.HandleSlots(req); break;
      default: res = d.HandleQueue(req); break;
    }
    checkAnswer(res);
    if (req.method == "GET" && selector % 6 < 4) FUZZ_CHECK(res.status == 405);
  }
  d.waitTasks();
  checkStateFile(d);
  return 0;
}
