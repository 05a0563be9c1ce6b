/*
 * Hands the flag set pointers into the caller's AccountFlags, so that struct must live until
 * parsing is done; the default "claude" repeats the struct's own initialiser, and the two must
 * change together.
 */
#include "identity/account_flags.h"

namespace brask::identity {

void addAccountFlags(cli::FlagSet& flags, AccountFlags& opts) {
  flags.stringArray(&opts.slots, "slot", "Slot name to provision (repeatable, e.g. brask-slot-1)");
  flags.string(&opts.agent, "agent", "claude",
               "Agent model prefix for username derivation (e.g. claude → claude-kdx-N, qwen → qwen-kdx-N)");
  flags.string(&opts.operatorName, "operator", "",
               "Operator prefix for username derivation (e.g. kdx → <agent>-kdx-N)");
  flags.boolean(&opts.save, "save", false, "Save tokens to ~/.config/brask/credentials.json");
}

}  // namespace brask::identity
