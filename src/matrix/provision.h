// `matrix provision`: one Matrix account and a fresh access token per agent
// slot (and optionally one for the dispatcher), made in the cluster's Matrix
// Authentication Service through its administration tool:
//
//   kubectl exec -n <namespace> deployment/matrix-matrix-authentication-service
//       -- mas-cli manage <subcommand> <args>…
//
// Each account is registered (an existing one is left as it is), then given
// a new compatibility token picked out of the tool's output. The accounts are
// printed as a table or JSON once all succeeded; with --save each token and
// Matrix ID go to the credential store as they are made, keeping the entry's
// Forgejo fields. Running it again only adds a token per account.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"
#include "identity/account_flags.h"

namespace brask::matrix {

// The deployment the tool runs in, inside --namespace.
inline constexpr std::string_view kMASDeployment = "deployment/matrix-matrix-authentication-service";

// What one run of the tool gave: standard output and error together, and
// the run's failure ("exit status 1", or why kubectl could not start).
struct masOutput {
  std::string output;
  std::optional<Error> error;
};

// Runs `mas-cli manage <args>…` in the MAS deployment with no standard
// input, through kubectl run by `runProcess`.
masOutput masExec(const ProcessRunner& runProcess, std::string_view ns, const std::vector<std::string>& args);

// Registers `username` (not an admin) with `displayName`. True when it was
// created, false when the tool says "User already exists". Other failures:
// "register-user %q: <failure>\n<output trimmed>".
Result<bool> masRegisterUser(const ProcessRunner& runProcess, std::string_view ns, std::string_view username,
                             std::string_view displayName);

// Issues a compatibility token for `username`: the first "mct_" followed by
// letters, digits or underscores in the tool's output. Errors:
// "issue-compatibility-token %q: <failure>\n<output>" and
// "issue-compatibility-token %q: no mct_ token in output:\n<output>".
Result<std::string> masIssueToken(const ProcessRunner& runProcess, std::string_view ns, std::string_view username);

struct MatrixProvisionOptions {
  std::string ns = "matrix";
  std::string homeserver;           // server name; a leading https:// or http:// is dropped
  identity::AccountFlags accounts;  // --slot, --agent, --operator, --save
  bool dispatcher = false;
  std::string format = "table";
};

Result<void> runMatrixProvision(Context& ctx, const MatrixProvisionOptions& opts);

std::unique_ptr<cli::Command> makeMatrixProvisionCommand();

}  // namespace brask::matrix
