/*
 * Creates a Keycloak user by running a two-step kcadm.sh script inside the Keycloak pod. The
 * command's flags fill an AddUserOptions, runKeycloakAddUser checks it, keycloakAddUserScript
 * turns it into one shell string, and the kubectl runner carries that string to the pod's bash.
 * The two kcadm.sh steps share a login session through a config file in the pod, so the login has
 * to come first.
 */
#include "cluster/keycloak.h"

#include <fmt/format.h>

#include <ostream>

#include "cluster/kubectl.h"
#include "core/shell.h"

namespace brask::cluster {

namespace {

constexpr const char* kAddUserLong =
    "Create a Keycloak user with the given e-mail address so that the Google account\n"
    "can log in via Google SSO. The user is created with emailVerified=true and no\n"
    "password: it authenticates only through Google.\n"
    "\n"
    "kcadm.sh runs inside the Keycloak pod via kubectl exec, logging in with the\n"
    "administrator password the pod holds, so no local Keycloak credentials or port\n"
    "forwarding are needed.\n"
    "\n"
    "Examples:\n"
    "  brask keycloak add-user --email alice@gmail.com\n"
    "  brask keycloak add-user --email bob@gmail.com --first-name Bob --last-name Smith\n";

constexpr std::string_view kKcadm = "/opt/bitnami/keycloak/bin/kcadm.sh";
// Written by the login step and read by the create step; if the two named different files, the
// create step would not find the session.
constexpr std::string_view kKcadmConfig = "/tmp/kcadm.config";

}  // namespace

std::string keycloakAddUserScript(const AddUserOptions& opts) {
  const std::string login = fmt::format(
      "{} config credentials --config {} --server http://localhost:8080 --realm master --user keycloak "
      "--password \"$KEYCLOAK_ADMIN_PASSWORD\"",
      kKcadm, kKcadmConfig);
  // Quoted once and used for both email and username, so the two cannot differ.
  const std::string email = shell::quote(opts.email);
  const std::string create = fmt::format(
      "{} create users --config {} -r {} -s email={} -s username={} -s enabled=true -s emailVerified=true "
      "-s firstName={} -s lastName={}",
      kKcadm, kKcadmConfig, shell::quote(opts.realm), email, email, shell::quote(opts.firstName),
      shell::quote(opts.lastName));
  // With && a failed login skips the create step, and its non-zero status becomes the script's
  // own.
  return login + " && " + create;
}

Result<void> runKeycloakAddUser(Context& ctx, const AddUserOptions& opts) {
  if (opts.email.empty()) return fail("--email is required");
  // kubectl writes straight to descriptors 1 and 2, so text still held in our buffers would
  // otherwise appear after its output.
  ctx.out.flush();
  ctx.err.flush();
  auto r = kubectlRunner(ctx)(std::nullopt,
                              {"-n", opts.ns, "exec", opts.workload, "--", "bash", "-c", keycloakAddUserScript(opts)});
  if (!r) return fail("kubectl exec failed", std::move(r.error()));
  ctx.out << fmt::format("user {} created in realm {}\n", opts.email, opts.realm);
  return {};
}

std::unique_ptr<cli::Command> makeKeycloakCommand() {
  auto g = std::make_unique<cli::Command>(kKeycloakSummary);
  auto cmd = std::make_unique<cli::Command>(
      "add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO");
  cmd->longDesc = kAddUserLong;
  // Shared with the run closure, because the flags write through raw pointers into it after this
  // function has returned.
  auto opts = std::make_shared<AddUserOptions>();
  auto& f = cmd->flags();
  f.string(&opts->email, "email", "", "Google account email address (required)");
  f.string(&opts->firstName, "first-name", "", "First name (optional)");
  f.string(&opts->lastName, "last-name", "", "Last name (optional)");
  f.string(&opts->realm, "realm", "kube", "Keycloak realm to add the user to");
  f.string(&opts->ns, "namespace", "authentication", "Kubernetes namespace of the Keycloak pod");
  f.string(&opts->workload, "workload", "statefulset/keycloak",
           "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) { return runKeycloakAddUser(ctx, *opts); };
  g->add(std::move(cmd));
  return g;
}

}  // namespace brask::cluster
