// `ci workflow list` and `ci workflow run`: the workflow files of a
// repository, and a manual (workflow_dispatch) run of one of them. The
// dispatch only starts the run; `ci logs` and `ci status` follow it.
#pragma once

#include <iosfwd>
#include <memory>
#include <vector>

#include "cli/command.h"
#include "forgejo/ci_logs.h"

namespace brask::forgejo {

// The workflow table: header, a rule of 80 "-", one row per file.
void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files);

// The `workflow` group with its `list` and `run`.
std::unique_ptr<cli::Command> makeCIWorkflowCommand();

}  // namespace brask::forgejo
