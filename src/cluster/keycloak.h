// `keycloak add-user`: pre-registers a Google account in the cluster's
// Keycloak (e-mail address as e-mail and user name, enabled, e-mail
// verified, no password), so the account can sign in through Keycloak's
// Google single sign-on.
//
// Nothing runs locally but kubectl: the command execs `bash -c SCRIPT` in
// the Keycloak pod, where kcadm.sh logs in with the administrator password
// that the pod holds in $KEYCLOAK_ADMIN_PASSWORD (expanded by the pod's
// shell; this toolkit never sees it) and then creates the user. Every value
// the user gives is single-quoted in the script, so it reaches kcadm.sh as
// one word whatever it holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::cluster {

struct AddUserOptions {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm = "kube";
  std::string ns = "authentication";
  std::string workload = "statefulset/keycloak";
};

// The script run in the pod: the kcadm.sh login, " && ", the create step.
std::string keycloakAddUserScript(const AddUserOptions& opts);

// Runs `kubectl -n NS exec WORKLOAD -- bash -c SCRIPT` (no standard input,
// output on ours) and prints "user EMAIL created in realm REALM". Errors:
// "--email is required"; "kubectl exec failed: …".
Result<void> runKeycloakAddUser(Context& ctx, const AddUserOptions& opts);

// The `keycloak` group with `add-user`.
inline constexpr cli::CommandSummary kKeycloakSummary{"keycloak", "Keycloak administration utilities"};
std::unique_ptr<cli::Command> makeKeycloakCommand();

}  // namespace brask::cluster
