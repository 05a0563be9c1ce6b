// The whole command tree of brask.
#pragma once

#include <memory>

#include "cli/command.h"

namespace brask::app {

// The root command with every group and command, the layer's own commands
// included.
std::unique_ptr<cli::Command> makeRootCommand();

}  // namespace brask::app
