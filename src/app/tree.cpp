/*
 * Assembles the command tree: makeRootCommand fills the root with one entry per top-level command,
 * pairing a summary with a builder function, and the builders above it put together the groups
 * whose commands come from several units. Control returns here when a run names one of those
 * groups: its builder then creates the group and hangs the children below it. The root's name and
 * version have to be in place before the built-in commands are added at the end, because that step
 * reads both at once. The run functions kept here only forward the context to the code that does
 * the work.
 */
#include "app/tree.h"

#include <brask/version.h>

#include "agent/relay_cmd.h"
#include "agent/wakeup.h"
#include "cluster/artifact.h"
#include "cluster/codesearch.h"
#include "cluster/keycloak.h"
#include "cluster/logs.h"
#include "cluster/search.h"
#include "cluster/secret.h"
#include "cluster/webapp.h"
#include "core/http.h"
#include "dispatcher/dispatcher_cmd.h"
#include "forgejo/ci_logs.h"
#include "forgejo/ci_status.h"
#include "forgejo/ci_workflow.h"
#include "forgejo/issue.h"
#include "forgejo/mirror.h"
#include "forgejo/pr.h"
#include "forgejo/provision.h"
#include "identity/slot.h"
#include "matrix/provision.h"
#include "matrix/rooms.h"

namespace brask::app {

namespace {

using cli::Command;
using cli::CommandSummary;

// The groups assembled here from commands of several units.
constexpr CommandSummary kAgentSummary{"agent", "Agent session utilities (relay registration, wakeup listener)"};
constexpr CommandSummary kCISummary{"ci", "Interact with Forgejo Actions CI"};
constexpr CommandSummary kForgejoSummary{"forgejo", "Manage Forgejo resources (users, tokens, etc.)"};
constexpr CommandSummary kMatrixSummary{"matrix", "Manage Matrix resources (users, tokens, etc.)"};
constexpr CommandSummary kWebappSummary{"webapp", "Web application scaffold and utilities"};
// The trailing true hides the command, as it does for the completion and man-page commands of the
// command layer.
constexpr CommandSummary kHttpChildSummary{"__http", "Send one HTTP request for a parent process", true};
constexpr CommandSummary kSlotInfoSummary{"slot-info",
                                          "Print the slot name and wakeup listener port for the current worktree"};

// The same summary constant registers this command in makeAgentCommand and constructs it here, so
// the listing and the built command cannot drift apart.
std::unique_ptr<Command> makeSlotInfoCommand() {
  auto cmd = std::make_unique<Command>(kSlotInfoSummary);
  cmd->longDesc = identity::kSlotInfoLong;
  cmd->run = [](Context& ctx, Command&, const cli::Args&) { return identity::runSlotInfo(ctx); };
  return cmd;
}

// Agent sessions run these small commands many times each; every run
// builds only the one it names.
std::unique_ptr<Command> makeAgentCommand() {
  auto agent = std::make_unique<Command>(kAgentSummary);
  agent->addLazy(agent::kWakeupSummary, agent::makeWakeupCommand);
  agent->addLazy(agent::kRegisterSummary, agent::makeRegisterCommand);
  agent->addLazy(agent::kDeregisterSummary, agent::makeDeregisterCommand);
  agent->addLazy(kSlotInfoSummary, makeSlotInfoCommand);
  agent->addLazy(agent::kDoneSummary, agent::makeDoneCommand);
  agent->addLazy(agent::kOpenedPRSummary, agent::makeOpenedPRCommand);
  return agent;
}

std::unique_ptr<Command> makeCICommand() {
  auto g = std::make_unique<Command>(kCISummary);
  // Records the name and meaning of the variable as text; this builder does not look the token up.
  g->environment = {{"FORGEJO_TOKEN", "the Forgejo API token, ahead of the tea login for --host"}};
  // Unlike addLazy, add takes finished commands, so all three children are built as soon as the ci
  // group is. A run that names another group never gets here and pays nothing for them.
  g->add(forgejo::makeCILogsCommand());
  g->add(forgejo::makeCIStatusCommand());
  g->add(forgejo::makeCIWorkflowCommand());
  return g;
}

std::unique_ptr<Command> makeForgejoCommand() {
  auto g = std::make_unique<Command>(kForgejoSummary);
  g->add(forgejo::makeMirrorRepoCommand());
  g->add(forgejo::makeForgejoProvisionCommand());
  return g;
}

std::unique_ptr<Command> makeMatrixCommand() {
  // Holds provisioning alone. Reading, listing rooms and sending are top-level commands that
  // makeRootCommand registers next to this group, not below it.
  auto g = std::make_unique<Command>(kMatrixSummary);
  g->add(matrix::makeMatrixProvisionCommand());
  return g;
}

std::unique_ptr<Command> makeWebappCommand() {
  auto g = std::make_unique<Command>(kWebappSummary);
  g->add(cluster::makeWebappNewCommand());
  return g;
}

// The child a service sends an occasional request through (see
// http::newChildProcessClient): the request on standard input, what came of
// it on standard output.
std::unique_ptr<Command> makeHttpChildCommand() {
  auto cmd = std::make_unique<Command>(kHttpChildSummary);
  // The request comes in on the input stream, so a word on the command line can only be a mistake.
  cmd->args = cli::ArgRule::noArgs();
  // The caller is a program, to which a usage text after a failure would be noise.
  cmd->silenceUsage = true;
  // The output stream carries the answer to the parent, so nothing else may be printed to ctx.out
  // in this command.
  cmd->run = [](Context& ctx, Command&, const cli::Args&) { return http::sendForParent(ctx.in, ctx.out); };
  return cmd;
}

}  // namespace

// Each command is built only when a run needs it (see Command::addLazy): a
// run builds the root, these summaries and the one group it names.
std::unique_ptr<Command> makeRootCommand() {
  // The completion scripts register themselves for this name and the man-page footer shows it, so
  // a rename reaches both.
  auto root = std::make_unique<Command>("brask", "KLAV brask monorepo toolkit");
  // Must precede addBuiltinCommands: a root whose version is still empty at that point gets no
  // version command.
  root->version = kVersion;
  // The keys are text for the reader and not lookup names: one entry covers two certificate
  // variables.
  root->environment = {
      {"BRASK_SLOT", "the agent slot to act as (see brask agent slot-info)"},
      {"BRASK_CREDENTIALS_PATH", "the credentials file (default ~/.config/brask/credentials.json)"},
      {"BRASK_DEBUG",
       "\"api\" writes every request to standard error as it completes: method, URL with secrets "
       "redacted, status and duration; \"api,body\" adds the request and answer bodies, cut at 4 KiB"},
      {"SSL_CERT_FILE, SSL_CERT_DIR", "certificates to trust besides the system's"},
  };
  // Each summary must stand beside its own builder. A mixed-up pair would announce one command and
  // construct another.
  root->addLazy(kAgentSummary, makeAgentCommand);
  root->addLazy(cluster::kArtifactSummary, cluster::makeArtifactCommand);
  root->addLazy(kCISummary, makeCICommand);
  root->addLazy(cluster::kCodesearchSummary, cluster::makeCodesearchCommand);
  root->addLazy(forgejo::kCommentSummary, forgejo::makeCommentCommand);
  root->addLazy(dispatcher::kDispatcherSummary, dispatcher::makeDispatcherCommand);
  root->addLazy(kForgejoSummary, makeForgejoCommand);
  root->addLazy(forgejo::kIssueSummary, forgejo::makeIssueCommand);
  root->addLazy(cluster::kKeycloakSummary, cluster::makeKeycloakCommand);
  root->addLazy(cluster::kLogsSummary, cluster::makeLogsCommand);
  root->addLazy(kMatrixSummary, makeMatrixCommand);
  root->addLazy(matrix::kMatrixReadSummary, matrix::makeMatrixReadCommand);
  root->addLazy(matrix::kMatrixRoomsSummary, matrix::makeMatrixRoomsCommand);
  root->addLazy(matrix::kMatrixSendSummary, matrix::makeMatrixSendCommand);
  root->addLazy(forgejo::kPRSummary, forgejo::makePRCommand);
  root->addLazy(cluster::kSearchSummary, cluster::makeSearchCommand);
  root->addLazy(cluster::kSecretSummary, cluster::makeSecretCommand);
  root->addLazy(kWebappSummary, makeWebappCommand);
  root->addLazy(kHttpChildSummary, makeHttpChildCommand);
  cli::addBuiltinCommands(*root);
  return root;
}

}  // namespace brask::app
