// Forgejo Actions from the command line: the CI client shared by the `ci`
// commands, and `ci logs`, which lists a branch's or a pull request's runs,
// lists one run's tasks, and prints task logs.
//
// The CI client is forgejoClient with kCIPolicy: the URL is "https://" +
// host + "/api/v1/" + path with the host exactly as given (nothing trimmed),
// a status below 400 is success and the answer is then read as one JSON
// value (text after it is ignored), and any other status gives "HTTP %d: %s"
// with the whole body, untrimmed. Every request is bounded by the 15-second
// time-out of the other Forgejo clients; a request that runs out of time is
// a transport error like any other, returned unwrapped. The HTTP client is
// made on the first request, so `ci logs --task N --logs`, which asks the API
// nothing, never loads the HTTP module.
//
// Task logs do not come over the API: `kubectl exec` runs `cat` on the
// task's compressed log file inside the Forgejo pod, and `zstd -d`
// decompresses it here.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/timefmt.h"
#include "forgejo/client.h"

namespace brask::forgejo {

// One Actions run, from an answer's "workflow_runs" list.
struct workflowRun {
  std::int64_t ID = 0;           // "id"
  std::int64_t IndexInRepo = 0;  // "index_in_repo": the run number users see
  std::string PrettyRef;         // "prettyref": "#42" for a pull request run
  std::string Title;             // "title"
  std::string Status;            // "status"
  std::string Event;             // "event"
  std::string HTMLURL;           // "html_url"
  timefmt::Time Created;         // "created"; the zero time when absent
  timefmt::Time Updated;         // "updated"

  // The elapsed time from Created to Updated, rounded to the second, as
  // "45s", "1m15s" or "1h02m05s"; "-" when either is absent, they are the
  // same instant, or the result is negative.
  std::string duration() const;
};

// One task (job) of a run, from the tasks endpoint's "workflow_runs" list.
struct ciTask {
  std::int64_t ID = 0;         // "id"
  std::string Name;            // "name"
  std::int64_t RunNumber = 0;  // "run_number"
  std::string HeadBranch;      // "head_branch"
  std::string Status;          // "status"
  std::string DisplayTitle;    // "display_title"
};

// One entry of the repository's workflows folder.
struct workflowFile {
  std::string Name;  // "name"
  std::string Path;  // "path"
};

// The CI client of one command run.
struct ciLogsClient {
  std::string repo;   // "owner/name", placed in paths unescaped
  forgejoClient api;  // kCIPolicy on "https://" + the --host value

  // GET "https://HOST/api/v1/PATH" (one leading "/" of `path` dropped) and
  // the answer read as one JSON value. Errors: the transport failure
  // unchanged; "HTTP %d: %s" (kind http) for a status of 400 or above; the
  // JSON reader's failure unchanged.
  Result<nlohmann::json> get(std::string_view path);

  // The runs of "refs/heads/BRANCH", at most 20, in server order.
  Result<std::vector<workflowRun>> runsForBranch(std::string_view branch);
  // The branch's runs, then those of the 50 most recent runs whose
  // PrettyRef is "#PR" and that are not already listed; no sorting.
  Result<std::vector<workflowRun>> runsForPR(int pr, std::string_view branch);
  // The run with this user-visible number. Error: "run %d not found".
  Result<workflowRun> runByIndex(std::int64_t index);
  // The tasks of run `index`, read 50 to a page for at most 10 pages; the
  // search stops at an empty or short page, or at a page whose last task
  // belongs to a run more than 100 numbers below `index`.
  Result<std::vector<ciTask>> tasksForRun(std::int64_t index);
  // The head branch of pull request `pr`.
  Result<std::string> prBranch(int pr);

  // Every entry of .forgejo/workflows, in server order.
  Result<std::vector<workflowFile>> listWorkflows();
  // POSTs {"ref": REF} to the workflow's dispatches endpoint (the file name
  // unescaped). A status below 400 is success; else "HTTP %d: %s".
  Result<void> dispatchWorkflow(std::string_view file, std::string_view ref);
};

ciLogsClient newCiLogsClient(std::string host, std::string repo, std::string token);

// Resolves the token for `host` (its error unchanged) and builds the client.
Result<ciLogsClient> ciClientFor(const Context& ctx, std::string host, std::string repo);

// Whole seconds as the run table shows them: "45s", "1m15s", "1h02m05s".
std::string formatElapsed(std::int64_t seconds);

// --host and --repo, as every ci command has them.
void addCIHostRepoFlags(cli::FlagSet& flags, std::string* host, std::string* repo);

// The path of a task's log file inside the pod:
// PREFIX/OWNER/NAME/XX/ID.log.zst, XX the ID modulo 256 in two hex digits.
std::string logFilePath(std::string_view prefix, std::string_view repo, std::int64_t taskID);

// Where task logs live: the Forgejo pod and the log folder inside it.
struct PodLogSource {
  std::string kubeNamespace;
  std::string deployment;
  std::string container;
  std::string logPrefix;
};

// The decompressed log of one task: `kubectl exec -n NS deployment/D -c C --
// cat PATH`, then `zstd -d --stdout -`. kubectl's error output is copied to
// `err`. Errors: "kubectl exec cat %s: %w" (path, failure), "zstd
// decompress: %w".
Result<std::string> fetchTaskLogs(const PodLogSource& pod, std::string_view repo, std::int64_t taskID,
                                  std::ostream& err);

// The run table: header, a rule of 100 "-", one row per run. Refs past 14
// bytes and titles past 40 are cut to 13 and 39 bytes (never inside a
// character) and end in "…".
void printRuns(std::ostream& out, const std::vector<workflowRun>& runs);
// The task table: header, a rule of 60 "-", one row per task.
void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks);

struct LogsOptions {
  std::string host;
  std::string repo;
  PodLogSource pod;
  int pr = 0;
  std::string branch;
  std::int64_t run = 0;
  std::int64_t task = 0;
  bool logs = false;
};

Result<void> runLogs(Context& ctx, const LogsOptions& opts);

std::unique_ptr<cli::Command> makeCILogsCommand();

}  // namespace brask::forgejo
