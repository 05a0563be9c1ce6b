/*
 * Builds the `workflow` command group, whose two subcommands each make a client, send one request
 * and print the outcome. Token errors pass through as they are, while a failed request is prefixed
 * with the step that failed. Each subcommand has its own options object, filled by its flags
 * before its run function reads it.
 */
#include "forgejo/ci_workflow.h"

#include <fmt/format.h>

#include <ostream>

#include "core/terminal.h"
#include "core/text.h"

namespace brask::forgejo {

namespace {

constexpr const char* kRunLong =
    "Trigger a workflow_dispatch event for a workflow.\n"
    "\n"
    "The workflow argument is the file name of the workflow in the repository's\n"
    ".forgejo/workflows folder (e.g. publish-homebrew-packages.yml); the workflow\n"
    "must have a workflow_dispatch trigger. The command does not wait for the run\n"
    "it starts: follow it with 'brask ci logs' and 'brask ci status'.\n"
    "\n"
    "Examples:\n"
    "  brask ci workflow run publish-homebrew-packages.yml\n"
    "  brask ci workflow run ci.yml --ref feat/my-branch\n";

// `list` registers no --ref flag, so ref stays empty there and is not read.
struct WorkflowOptions {
  std::string host;
  std::string repo;
  std::string ref;
};

Result<void> runWorkflowList(Context& ctx, const WorkflowOptions& opts) {
  BRASK_TRY_ASSIGN(ciLogsClient client, ciClientFor(ctx, opts.host, opts.repo));
  auto files = client.listWorkflows();
  if (!files) return fail("listing workflows", std::move(files.error()));
  // An empty folder is a success: the message takes the place of the table, so no bare header is
  // printed.
  if (files->empty()) {
    ctx.out << "no workflows found\n";
    return {};
  }
  printWorkflows(ctx.out, *files);
  return {};
}

Result<void> runWorkflowRun(Context& ctx, const WorkflowOptions& opts, const std::string& file) {
  BRASK_TRY_ASSIGN(ciLogsClient client, ciClientFor(ctx, opts.host, opts.repo));
  auto sent = client.dispatchWorkflow(file, opts.ref);
  if (!sent) return fail("dispatching workflow", std::move(sent.error()));
  // Printed once the server has accepted the request, which says nothing about how the run will
  // end.
  ctx.out << fmt::format("Dispatched {} on ref {}\n", file, text::quote(opts.ref));
  return {};
}

}  // namespace

void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files) {
  out << fmt::format("{:<40} {}\n", "FILE", "PATH");
  out << std::string(80, '-') << '\n';
  // Names and paths come from the server, so both pass through outsideText. The name is padded
  // after that step, so the column width is computed on the text that is really written.
  for (const auto& f : files)
    out << text::padRight(outsideText(out, f.Name), 40) << ' ' << outsideText(out, f.Path) << '\n';
}

std::unique_ptr<cli::Command> makeCIWorkflowCommand() {
  auto group = std::make_unique<cli::Command>("workflow", "Manage Forgejo Actions workflows");

  auto list = std::make_unique<cli::Command>("list", "List all workflows in the repo");
  // Shared with the lambda below because the flags hold plain pointers into it, which must stay
  // valid after this function returns.
  auto listOpts = std::make_shared<WorkflowOptions>();
  addCIHostRepoFlags(list->flags(), &listOpts->host, &listOpts->repo);
  list->run = [listOpts](Context& ctx, cli::Command&, const cli::Args&) { return runWorkflowList(ctx, *listOpts); };

  auto run = std::make_unique<cli::Command>("run <workflow-file>", "Dispatch a workflow_dispatch event");
  run->longDesc = kRunLong;
  // Guarantees that args.at(0) in the run function exists.
  run->args = cli::ArgRule::exactly(1);
  auto runOpts = std::make_shared<WorkflowOptions>();
  addCIHostRepoFlags(run->flags(), &runOpts->host, &runOpts->repo);
  // Without the flag "main" is sent, even to a repository whose default branch has another name.
  run->flags().string(&runOpts->ref, "ref", "main", "git ref (branch, tag, or SHA) to run the workflow on");
  run->run = [runOpts](Context& ctx, cli::Command&, const cli::Args& args) {
    return runWorkflowRun(ctx, *runOpts, args.at(0));
  };

  // The group gets no run function of its own; the work is in the two subcommands, which it takes
  // over here.
  group->addAll(std::move(list), std::move(run));
  return group;
}

}  // namespace brask::forgejo
