#include "app/tree.h"

#include <fmt/format.h>

#include "agent/relay_cmd.h"
#include "agent/wakeup.h"
#include "dispatcher/dispatcher_cmd.h"
#include "forgejo/mirror.h"
#include "forgejo/provision.h"
#include "identity/slot.h"
#include "matrix/provision.h"
#include "matrix/rooms.h"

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
  auto cmd = std::make_unique<Command>("slot-info",
                                       "Print the slot name and wakeup listener port for the current worktree");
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

std::unique_ptr<Command> makeArtifactCommand() {
  auto g = group("artifact", "Manage agent artifacts stored in rowmount");
  g->add(pending("save", "Save an artifact (reads content from stdin)"));
  return g;
}

std::unique_ptr<Command> makeCICommand() {
  auto g = group("ci", "Interact with Forgejo Actions CI");
  g->add(pending("logs", "View Forgejo Actions run/task logs"));
  auto status = pending("status <run-index>", "Wait for a CI run to finish and exit with its result", ArgRule::exactly(1));
  status->silenceUsage = true;
  g->add(std::move(status));
  auto wf = group("workflow", "Manage Forgejo Actions workflows");
  wf->add(pending("list", "List all workflows in the repo"));
  wf->add(pending("run <workflow-file>", "Dispatch a workflow_dispatch event", ArgRule::exactly(1)));
  g->add(std::move(wf));
  return g;
}

std::unique_ptr<Command> makeCodesearchCommand() {
  auto g = group("codesearch", "Search code via Sourcebot");
  g->add(pending("repos", "List repositories indexed by Sourcebot", ArgRule::noArgs()));
  g->add(pending("search <query>", "Search code across indexed repositories", ArgRule::exactly(1)));
  return g;
}

std::unique_ptr<Command> makeForgejoCommand() {
  auto g = group("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  g->add(forgejo::makeMirrorRepoCommand());
  g->add(forgejo::makeForgejoProvisionCommand());
  return g;
}

std::unique_ptr<Command> makeIssueCommand() {
  auto g = group("issue", "Manage Forgejo issues");
  g->add(pending("view [repo] <issue>", "View a Forgejo issue with its full body", ArgRule::between(1, 2)));
  auto list = pending("list", "List issues");
  list->aliases = {"ls"};
  g->add(std::move(list));
  g->add(pending("create [owner/repo]", "Create a Forgejo issue", ArgRule::between(0, 1)));
  return g;
}

std::unique_ptr<Command> makeKeycloakCommand() {
  auto g = group("keycloak", "Keycloak administration utilities");
  g->add(pending("add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO"));
  return g;
}

std::unique_ptr<Command> makeMatrixCommand() {
  auto g = group("matrix", "Manage Matrix resources (users, tokens, etc.)");
  g->add(matrix::makeMatrixProvisionCommand());
  return g;
}

std::unique_ptr<Command> makePRCommand() {
  auto g = group("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  g->add(pending("create", "Create a pull request"));
  auto list = pending("list", "List pull requests");
  list->aliases = {"ls"};
  g->add(std::move(list));
  g->add(pending("view <number>", "View a pull request", ArgRule::exactly(1)));
  g->add(pending("merge <number>", "Merge a pull request", ArgRule::exactly(1)));
  g->add(pending("close <number>", "Close a pull request without merging", ArgRule::exactly(1)));
  return g;
}

std::unique_ptr<Command> makeSecretCommand() {
  auto g = group("secret", "Manage secrets in experimental namespaces (no SOPS required)");
  g->add(pending("generate <namespace>/<name>", "Generate a k8s Secret with random values in an experimental namespace",
                 ArgRule::exactly(1)));
  g->add(pending("grant <namespace>/<name>", "Set secret key values from interactive input in an experimental namespace",
                 ArgRule::exactly(1)));
  return g;
}

std::unique_ptr<Command> makeWebappCommand() {
  auto g = group("webapp", "Web application scaffold and utilities");
  g->add(pending("new <name>", "Scaffold a new Go/React web app with k8s environment", ArgRule::exactly(1)));
  return g;
}

}  // namespace

std::unique_ptr<Command> makeRootCommand() {
  auto root = std::make_unique<Command>("brask", "KLAV brask monorepo toolkit");
  root->add(makeAgentCommand());
  root->add(makeArtifactCommand());
  root->add(makeCICommand());
  root->add(makeCodesearchCommand());
  root->add(pending("comment [repo] <issue>", "Post a comment on a Forgejo issue or PR", ArgRule::between(1, 2)));
  root->add(dispatcher::makeDispatcherCommand());
  root->add(makeForgejoCommand());
  root->add(makeIssueCommand());
  root->add(makeKeycloakCommand());
  root->add(pending("logs", "Query Loki for pod logs"));
  root->add(makeMatrixCommand());
  root->add(matrix::makeMatrixReadCommand());
  root->add(matrix::makeMatrixRoomsCommand());
  root->add(matrix::makeMatrixSendCommand());
  root->add(makePRCommand());
  root->add(pending("search <query>", "Search cluster content via Typesense", ArgRule::exactly(1)));
  root->add(makeSecretCommand());
  root->add(makeWebappCommand());
  cli::addBuiltinCommands(*root);
  return root;
}

}  // namespace brask::app
