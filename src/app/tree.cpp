#include "app/tree.h"

#include <fmt/format.h>

#include "agent/relay_cmd.h"
#include "agent/wakeup.h"
#include "cluster/artifact.h"
#include "cluster/codesearch.h"
#include "cluster/keycloak.h"
#include "cluster/logs.h"
#include "cluster/search.h"
#include "cluster/secret.h"
#include "cluster/webapp.h"
#include "dispatcher/dispatcher_cmd.h"
#include "forgejo/ci_logs.h"
#include "forgejo/ci_status.h"
#include "forgejo/ci_workflow.h"
#include "forgejo/issue.h"
#include "forgejo/pr.h"
#include "identity/slot.h"

namespace brask::app {

namespace {

using cli::ArgRule;
using cli::Command;

std::unique_ptr<Command> group(std::string use, std::string shortDesc) {
  return std::make_unique<Command>(std::move(use), std::move(shortDesc));
}

// A command whose behaviour has not landed yet: it resolves, shows its help
// and fails plainly when run.
std::unique_ptr<Command> pending(std::string use, std::string shortDesc, ArgRule args = ArgRule::anyArgs()) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(shortDesc));
  cmd->args = args;
  cmd->run = [](Context&, Command& self, const cli::Args&) -> Result<void> {
    return fail(fmt::format("{}: not implemented yet", self.commandPath()));
  };
  return cmd;
}

std::unique_ptr<Command> makeSlotInfoCommand() {
  auto cmd =
      std::make_unique<Command>("slot-info", "Print the slot name and wakeup listener port for the current worktree");
  cmd->longDesc = identity::kSlotInfoLong;
  cmd->run = [](Context& ctx, Command&, const cli::Args&) { return identity::runSlotInfo(ctx); };
  return cmd;
}

std::unique_ptr<Command> makeAgentCommand() {
  auto agent = group("agent", "Agent session utilities (relay registration, wakeup listener)");
  agent->add(agent::makeWakeupCommand());
  agent->add(agent::makeRegisterCommand());
  agent->add(agent::makeDeregisterCommand());
  agent->add(makeSlotInfoCommand());
  agent->add(agent::makeDoneCommand());
  agent->add(agent::makeOpenedPRCommand());
  return agent;
}

std::unique_ptr<Command> makeCICommand() {
  auto g = group("ci", "Interact with Forgejo Actions CI");
  g->add(forgejo::makeCILogsCommand());
  g->add(forgejo::makeCIStatusCommand());
  g->add(forgejo::makeCIWorkflowCommand());
  return g;
}

std::unique_ptr<Command> makeForgejoCommand() {
  auto g = group("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  g->add(pending("mirror-repo <remote-url>", "Create a live Forgejo mirror of an external repository",
                 ArgRule::exactly(1)));
  g->add(pending("provision", "Declaratively provision per-slot Forgejo accounts and API tokens"));
  return g;
}

std::unique_ptr<Command> makeMatrixCommand() {
  auto g = group("matrix", "Manage Matrix resources (users, tokens, etc.)");
  g->add(pending("provision", "Declaratively provision per-slot Matrix accounts and access tokens"));
  return g;
}

std::unique_ptr<Command> makeWebappCommand() {
  auto g = group("webapp", "Web application scaffold and utilities");
  g->add(cluster::makeWebappNewCommand());
  return g;
}

}  // namespace

std::unique_ptr<Command> makeRootCommand() {
  auto root = std::make_unique<Command>("brask", "KLAV brask monorepo toolkit");
  root->add(makeAgentCommand());
  root->add(cluster::makeArtifactCommand());
  root->add(makeCICommand());
  root->add(cluster::makeCodesearchCommand());
  root->add(forgejo::makeCommentCommand());
  root->add(dispatcher::makeDispatcherCommand());
  root->add(makeForgejoCommand());
  root->add(forgejo::makeIssueCommand());
  root->add(cluster::makeKeycloakCommand());
  root->add(cluster::makeLogsCommand());
  root->add(makeMatrixCommand());
  root->add(pending("matrix-read <room-id>", "Read recent messages from a Matrix room", ArgRule::exactly(1)));
  root->add(pending("matrix-rooms", "List Matrix rooms the bot has joined", ArgRule::noArgs()));
  root->add(pending("matrix-send <room-id>", "Send a message to a Matrix room", ArgRule::exactly(1)));
  root->add(forgejo::makePRCommand());
  root->add(cluster::makeSearchCommand());
  root->add(cluster::makeSecretCommand());
  root->add(makeWebappCommand());
  cli::addBuiltinCommands(*root);
  return root;
}

}  // namespace brask::app
