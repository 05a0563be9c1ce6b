// The one-shot agent commands that talk to the relay and the dispatcher:
// `agent register`, `agent deregister`, `agent done` and `agent opened-pr`.
//
// Each command has its own options struct, filled by the command layer's
// flag parser before the run function is called; tests call the run
// functions directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::agent {

// The relay flags: `agent register`, `agent deregister` and `agent wakeup`
// each carry their own copy.
struct RelayOptions {
  std::string relay;  // relay base URL; "/register" is appended
  std::string repo;   // owner/name
  int issue = 0;
  std::string branch;
  bool all = false;  // accepted; the one-shot commands send no wildcard
  std::string url;   // wakeup URL the relay POSTs to
};
using RegisterOptions = RelayOptions;
using DeregisterOptions = RelayOptions;

// Registers --relay, --repo, --issue, --branch, --all and --url on `flags`,
// bound to `opts`, with the site defaults.
void addRelayFlags(cli::FlagSet& flags, RelayOptions& opts);

struct DoneOptions {
  std::string slot;  // empty: detected from the environment and worktree
  std::string dispatcherURL = "http://127.0.0.1:18081";
};
using OpenedPROptions = DoneOptions;

// Registers --slot and --dispatcher-url on `flags`, bound to `opts`.
void addDispatcherFlags(cli::FlagSet& flags, DoneOptions& opts);

// POSTs the registration and prints "registered: relay=… repo=… url=…".
// Needs --issue or --branch, and --url.
Result<void> runRegister(Context& ctx, const RegisterOptions& opts);
// DELETEs the same body and prints "deregistered: relay=… repo=… url=…".
Result<void> runDeregister(Context& ctx, const DeregisterOptions& opts);
// Marks the slot free in the dispatcher and prints "slot … marked free".
Result<void> runDone(Context& ctx, const DoneOptions& opts);
// Records the pull request `prArg` as opened by the slot and prints
// "slot … recorded opened PR #…".
Result<void> runOpenedPR(Context& ctx, const OpenedPROptions& opts, std::string_view prArg);

// Reads a pull request number as the command accepts it: leading white space
// skipped, a sign and a base prefix (0x, 0o, 0b, 0) allowed, anything after
// the number ignored. Fails when no number can be read.
Result<std::int64_t> scanPRNumber(std::string_view arg);

inline constexpr cli::CommandSummary kRegisterSummary{"register", "Register a wakeup URL with the relay (one-shot)"};
std::unique_ptr<cli::Command> makeRegisterCommand();
inline constexpr cli::CommandSummary kDeregisterSummary{"deregister",
                                                        "Deregister a wakeup URL from the relay (one-shot)"};
std::unique_ptr<cli::Command> makeDeregisterCommand();
inline constexpr cli::CommandSummary kDoneSummary{
    "done", "Signal the dispatcher that this slot has finished its assigned work"};
std::unique_ptr<cli::Command> makeDoneCommand();
inline constexpr cli::CommandSummary kOpenedPRSummary{"opened-pr <pr>",
                                                      "Tell the dispatcher which PR this slot just opened"};
std::unique_ptr<cli::Command> makeOpenedPRCommand();

}  // namespace brask::agent
