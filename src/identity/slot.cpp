/*
 * Works out which slot the process runs in by trying the environment, then the host name, then the
 * directory path, and stopping at the first that gives one; it also turns slot names into account
 * names. Both searches lean on scanSlotWord, which wants a number right after a known prefix and
 * ignores what follows it. Account names go through slotNumber instead, which wants the number at
 * the very end, so "brask-slot-3-old" scans as slot 3 yet has no slotNumber. Nothing is cached
 * between calls.
 */
#include "identity/slot.h"

#include <fmt/format.h>

#include <climits>
#include <ostream>

#include "core/path.h"
#include "core/shell.h"
#include "core/text.h"

namespace brask::identity {

namespace {

constexpr std::string_view kBraskSlotPrefix = "brask-slot-";
constexpr std::string_view kKubeSlotPrefix = "kube-slot-";
// One below the first port, so brask-slot-1 gets 19999, the same port as kDefaultSlotPort, and
// brask-slot-3 gets 20001.
constexpr int kBraskSlotPortBase = 19998;

}  // namespace

std::optional<long long> scanSlotWord(std::string_view word, std::string_view prefix) {
  if (!word.starts_with(prefix)) return std::nullopt;
  std::string_view rest = word.substr(prefix.size());
  std::size_t i = 0;
  bool negative = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
    negative = rest[i] == '-';
    ++i;
  }
  const std::size_t digitsStart = i;
  long long value = 0;
  bool overflow = false;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    const int d = rest[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With value at
    // 922337203685477580, a next digit of 7 still fits and gives LLONG_MAX, while 8 sets the flag,
    // which then stays set.
    if (value > (LLONG_MAX - d) / 10)
      overflow = true;
    else
      value = value * 10 + d;
  }
  // A bare prefix or a lone sign, as in "kube-slot-+", has no number to scan.
  if (i == digitsStart) return std::nullopt;
  // Sscanf fails on a value outside int64; zero and negatives scan but do
  // not name a slot.
  if (overflow || negative || value <= 0) return std::nullopt;
  return value;
}

std::optional<std::string> slotNumber(std::string_view name) {
  std::size_t end = name.size();
  std::size_t start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  // The start == 0 test must come before name[start - 1] is read. "12" stops there, and "slot3"
  // fails for want of a hyphen.
  if (start == end || start == 0 || name[start - 1] != '-') return std::nullopt;
  return std::string(name.substr(start));
}

std::string slotUsername(std::string_view agent, std::string_view operatorName, std::string_view slot) {
  if (operatorName.empty()) return fmt::format("{}-bot", slot);
  if (auto n = slotNumber(slot)) return fmt::format("{}-{}-{}", agent, operatorName, *n);
  return fmt::format("{}-{}-{}", agent, operatorName, slot);
}

Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname) {
  std::string_view rest = hostname;
  for (;;) {
    const std::size_t dot = rest.find('.');
    // For the last component dot is npos and substr takes all that is left. The name is rebuilt
    // from the number, so "kube-slot-03-x" comes out as "kube-slot-3".
    if (auto n = scanSlotWord(rest.substr(0, dot), kKubeSlotPrefix))
      return SlotInfo{fmt::format("{}{}", kKubeSlotPrefix, *n), kDefaultSlotPort};
    // Without this break, npos + 1 would wrap to 0, remove nothing and loop for ever.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return fail(fmt::format("hostname {} contains no kube-slot-N component", text::quote(hostname)));
}

Result<SlotInfo> slotInfoFromHostname(const Context& ctx) {
  if (!ctx.hostname) return fail("reading hostname", Error("no host name source"));
  auto host = ctx.hostname();
  if (!host) return fail("reading hostname", std::move(host.error()));
  return slotInfoFromHostnameStr(*host);
}

Result<SlotInfo> slotInfoFromPath(std::string_view p) {
  std::string current(p);
  for (;;) {
    const std::string name = path::base(current);
    if (auto n = scanSlotWord(name, kBraskSlotPrefix)) {
      // A number too large for a port cannot name a listener; keep looking.
      if (*n <= INT_MAX - kBraskSlotPortBase) return SlotInfo{name, kBraskSlotPortBase + static_cast<int>(*n)};
    } else if (scanSlotWord(name, kKubeSlotPrefix)) {
      return SlotInfo{name, kDefaultSlotPort};
    }
    std::string parent = path::dir(current);
    // At the top, dir gives back its own argument. The comparison comes after the name test, so
    // the topmost directory is looked at too.
    if (parent == current) break;
    current = std::move(parent);
  }
  return fail(fmt::format("not inside a brask-slot-N or kube-slot-N worktree (current path: {})", p));
}

Result<SlotInfo> currentSlotInfo(const Context& ctx) {
  if (std::string slot = ctx.env.get("BRASK_SLOT"); !slot.empty()) return SlotInfo{std::move(slot), kDefaultSlotPort};
  // A host name without a kube-slot-N component is the normal case on a
  // workstation, so its failure only means "look at the directory".
  if (auto fromHost = slotInfoFromHostname(ctx)) return fromHost;
  if (!ctx.workingDir) return fail("getting working directory", Error("no working directory source"));
  auto wd = ctx.workingDir();
  if (!wd) return fail("getting working directory", std::move(wd.error()));
  return slotInfoFromPath(*wd);
}

Result<void> runSlotInfo(Context& ctx) {
  // Detection is finished before anything is written, so a failure leaves eval with no
  // assignments.
  BRASK_TRY_ASSIGN(SlotInfo info, currentSlotInfo(ctx));
  // The output is meant for eval: a name from a directory or the
  // environment must not become shell code.
  ctx.out << fmt::format("slot={}\nport={}\n", shell::word(info.name), info.port);
  return {};
}

const char* const kSlotInfoLong =
    R"(Print the slot name and wakeup listener port for the current worktree.

The slot name and listener port are derived from the current working
directory path. Slot directories follow the naming convention brask-slot-N,
where N maps to a fixed port (slot-1=19999, slot-2=20000, slot-3=20001, etc.).
BRASK_SLOT, when set, and a kube-slot-N host name in a cluster pod take
precedence over the path.

Prints two lines:

  slot=slot-N
  port=NNNNN

The printed slot is the full slot name (for example slot=brask-slot-3).

Run it at the start of a session to discover the slot's identity without
consulting documentation:

  eval $(brask agent slot-info)   # sets $slot and $port in your shell
  curl -s http://127.0.0.1:$port/pending | jq .
  brask agent wakeup --all &)";

}  // namespace brask::identity
