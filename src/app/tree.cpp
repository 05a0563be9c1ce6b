#include "app/tree.h"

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
#include "forgejo/mirror.h"
#include "forgejo/pr.h"
#include "forgejo/provision.h"
#include "identity/slot.h"
#include "matrix/provision.h"
#include "matrix/rooms.h"

namespace brask::app {

namespace {

using cli::Command;

std::unique_ptr<Command> group(std::string use, std::string shortDesc) {
  return std::make_unique<Command>(std::move(use), std::move(shortDesc));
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
  g->add(forgejo::makeMirrorRepoCommand());
  g->add(forgejo::makeForgejoProvisionCommand());
  return g;
}

std::unique_ptr<Command> makeMatrixCommand() {
  auto g = group("matrix", "Manage Matrix resources (users, tokens, etc.)");
  g->add(matrix::makeMatrixProvisionCommand());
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
  root->add(matrix::makeMatrixReadCommand());
  root->add(matrix::makeMatrixRoomsCommand());
  root->add(matrix::makeMatrixSendCommand());
  root->add(forgejo::makePRCommand());
  root->add(cluster::makeSearchCommand());
  root->add(cluster::makeSecretCommand());
  root->add(makeWebappCommand());
  cli::addBuiltinCommands(*root);
  return root;
}

}  // namespace brask::app
