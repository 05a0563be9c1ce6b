// The flags with which both provisioning commands (`forgejo provision` and
// `matrix provision`) name the bot accounts they make, so that the two keep
// one wording: --slot (repeatable), --agent, --operator and --save. The
// account names follow slotUsername (identity/slot.h).
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"

namespace brask::identity {

struct AccountFlags {
  std::vector<std::string> slots;  // in command-line order, each taken whole
  std::string agent = "claude";
  std::string operatorName;  // empty: the legacy <slot>-bot names
  bool save = false;         // store the tokens in the credential store
};

// Registers --slot, --agent, --operator and --save on `flags`, bound to `opts`.
void addAccountFlags(cli::FlagSet& flags, AccountFlags& opts);

}  // namespace brask::identity
