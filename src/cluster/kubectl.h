// Running `kubectl` for the cluster commands that act through it (`secret`,
// `keycloak`): the program is found on the search path, gets its standard
// input from bytes or none at all, and writes straight to our own standard
// output and standard error, so its messages (the "created" or "configured"
// line, a refused exec, a credential plugin's prompt) reach the user as it
// writes them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace brask::cluster {

// Runs kubectl with `args`; `input` is its standard input (none gives it
// /dev/null). Returns an error when it cannot start (exec: "kubectl":
// executable file not found in $PATH) or exits with a status other than 0
// ("exit status 1"); kubectl's own account of the failure has gone to
// standard error by then.
using KubectlRunner =
    std::function<Result<void>(std::optional<std::string_view> input, const std::vector<std::string>& args)>;

// The runner the commands use: kubectl from this process's PATH, run by the
// context's process runner, its output on descriptors 1 and 2. Callers flush
// their own buffered streams first.
KubectlRunner kubectlRunner(const Context& ctx);

}  // namespace brask::cluster
