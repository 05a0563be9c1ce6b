// The dispatcher's state file, read once at start-up. Input: the file's
// content. Decoding never crashes; a state that decodes encodes as text
// that decodes to the same state; and a dispatcher loading the file
// restores every queued item and, for its configured slots, what the file
// says (a busy slot only when its listener answers as that slot).
#include "core/fs.h"
#include "fuzz.h"
#include "peers.h"

namespace {

using brask::fuzz::asText;
namespace dispatcher = brask::dispatcher;
namespace fuzz = brask::fuzz;

std::string stateFile() { return brask::fuzz::scratchDir() + "/state.json"; }

bool sameSlots(const dispatcher::dispatcherState& a, const dispatcher::dispatcherState& b) {
  if (a.Slots.size() != b.Slots.size()) return false;
  for (const auto& [name, s] : a.Slots) {
    auto it = b.Slots.find(name);
    if (it == b.Slots.end()) return false;
    const dispatcher::persistedSlot& t = it->second;
    if (s.Status != t.Status || s.AssignedIssue != t.AssignedIssue || s.AssignedRepo != t.AssignedRepo ||
        s.OpenedPR != t.OpenedPR || !s.AssignedAt.sameInstant(t.AssignedAt) ||
        s.AssignedAt.offsetSeconds / 60 != t.AssignedAt.offsetSeconds / 60)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = asText(data, size);
  auto st = dispatcher::decodeState(content);
  if (!st) return 0;

  auto encoded = dispatcher::encodeState(*st);
  FUZZ_CHECK(encoded.has_value(), encoded.error().message());
  auto again = dispatcher::decodeState(*encoded);
  FUZZ_CHECK(again.has_value(), *encoded);
  FUZZ_CHECK(again->Queue == st->Queue && sameSlots(*again, *st), *encoded);

  FUZZ_CHECK(brask::fs::writeFile(stateFile(), content, 0600).has_value());
  dispatcher::Dispatcher d(
      "o/r", "http://dispatcher", "http://relay", "",
      {{"brask-slot-1", "http://brask-slot-1", "", ""},
       {"brask-slot-2", "http://impostor", "", ""},
       {"down-1", "http://down-1", "", ""}},
      std::make_shared<fuzz::NoComments>(), stateFile(),
      {.client = std::make_shared<fuzz::FakeClient>(fuzz::slotListeners), .logger = &fuzz::quietLogger()});
  d.load();
  FUZZ_CHECK(d.queueSnapshot() == st->Queue);
  for (const auto& [name, s] : d.slotsSnapshot()) {
    auto it = st->Slots.find(name);
    const dispatcher::persistedSlot p = it == st->Slots.end() ? dispatcher::persistedSlot{} : it->second;
    FUZZ_CHECK(s.OpenedPR == p.OpenedPR);
    // Only brask-slot-1's listener answers as itself.
    const bool busy = name == "brask-slot-1" && p.Status == "busy";
    FUZZ_CHECK(s.Status == (busy ? "busy" : "free"), name);
    if (busy) FUZZ_CHECK(s.AssignedIssue == p.AssignedIssue && s.AssignedRepo == p.AssignedRepo);
  }
  return 0;
}
