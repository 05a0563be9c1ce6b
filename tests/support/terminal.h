// Runs the command tree as CommandHarness::run does, but told that the
// descriptors `fds` (0, 1, 2) are terminals: how a test sees what a command
// prints only for a person at a terminal.
#pragma once

#include <string>
#include <vector>

#include "support/command.h"

namespace brask::testing {

CommandRun runOnTerminals(const CommandHarness& h, const std::vector<std::string>& argv, std::vector<int> fds);

}  // namespace brask::testing
