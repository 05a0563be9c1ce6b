// Which agent slot the current process runs in: the slot's name and the port
// of its wakeup listener, found from BRASK_SLOT, a kube-slot-N host name or a
// brask-slot-N / kube-slot-N directory on the working directory's path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace brask::identity {

struct SlotInfo {
  std::string name;
  int port = 0;
};

// Port of every slot that is not named by a brask-slot-N directory.
inline constexpr int kDefaultSlotPort = 19999;

// The identity of the current slot, tried in order: BRASK_SLOT (port 19999),
// the host name (its error is not reported), then the working directory.
// Errors: "getting working directory: …", or slotInfoFromPath's error.
Result<SlotInfo> currentSlotInfo(const Context& ctx);

// slotInfoFromHostnameStr over ctx.hostname(); a failure to read it gives
// "reading hostname: …".
Result<SlotInfo> slotInfoFromHostname(const Context& ctx);

// The first dot-separated component that scans as kube-slot-N gives the name
// "kube-slot-N" (N in plain decimal) and port 19999. Error when none does:
// hostname "…" contains no kube-slot-N component.
Result<SlotInfo> slotInfoFromHostnameStr(std::string_view hostname);

// The deepest directory of `path` (the path itself first, then each parent)
// whose name scans as brask-slot-N (port 19998 + N) or kube-slot-N (port
// 19999); the name is the directory's own, unchanged. Error when none does:
// "not inside a brask-slot-N or kube-slot-N worktree (current path: PATH)".
Result<SlotInfo> slotInfoFromPath(std::string_view path);

// Scans `word` as Go's fmt.Sscanf(word, prefix + "%d") does, with the prefix
// matched exactly: an optionally signed decimal integer must follow, and
// anything after it is ignored. Matches only when the integer is above 0.
std::optional<long long> scanSlotWord(std::string_view word, std::string_view prefix);

// The slot's number for per-slot account names: the digits after the last
// hyphen at the end of the name (`-(\d+)$`), as text with leading zeros kept
// ("brask-slot-03" gives "03"); nullopt when the name does not end that way.
std::optional<std::string> slotNumber(std::string_view name);

// The bot account name of a slot, shared by Forgejo and Matrix provisioning:
// "<slot>-bot" without an operator (the legacy form), else
// "<agent>-<operator>-<N>" with the slot's number, or
// "<agent>-<operator>-<slot>" when the name carries none. Nothing is
// lower-cased or validated.
std::string slotUsername(std::string_view agent, std::string_view operatorName, std::string_view slot);

// `agent slot-info`: prints "slot=NAME\nport=PORT\n", or returns
// currentSlotInfo's error unchanged with nothing printed.
Result<void> runSlotInfo(Context& ctx);

// Long help of `agent slot-info`.
extern const char* const kSlotInfoLong;

}  // namespace brask::identity
