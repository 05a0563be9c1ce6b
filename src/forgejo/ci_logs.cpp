/*
 * Fetches CI runs and their tasks as JSON from the Forgejo API, turns them into records by field
 * tables, and prints them as tables or prints the logs of tasks. The API part goes through a
 * client bound to one repository; the logs take another way, read by kubectl from the pod and
 * unpacked by zstd. runLogs ties both together and picks one of them from the options. The client
 * is built first in each case, so a token that cannot be resolved ends the command even when only
 * a log is wanted.
 */
#include "forgejo/ci_logs.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <set>

#include "core/json.h"
#include "core/process.h"
#include "core/terminal.h"
#include "core/text.h"
#include "forgejo/client.h"
#include "identity/credentials.h"

namespace brask::forgejo {

namespace {

// This text is the command's long help, so its examples must keep to the flags registered in
// makeCILogsCommand.
constexpr const char* kLogsLong =
    "View CI run and task logs from Forgejo Actions.\n"
    "\n"
    "Runs and tasks come from the Forgejo API, with the token read from the tea\n"
    "config file or $FORGEJO_TOKEN. Task logs are read from the Forgejo pod with\n"
    "kubectl exec, so the current kubectl context must have access to the Forgejo\n"
    "pod.\n"
    "\n"
    "Examples:\n"
    "  brask ci logs --pr 42               # list runs for a PR\n"
    "  brask ci logs --branch feat/foo     # list push-event runs for a branch\n"
    "  brask ci logs --run 862             # list tasks for run 862\n"
    "  brask ci logs --run 862 --logs      # print logs for all tasks in run 862\n"
    "  brask ci logs --task 1326 --logs    # print logs for a specific task\n";

// The tasks endpoint's page size and how far the task search reads.
constexpr int kTaskPageSize = 50;
// With 50 tasks a page, the search sees at most 500 tasks of the repository; a run whose tasks lie
// further back comes out as having none.
constexpr int kTaskMaxPages = 10;
// A page whose last task belongs to a run this far below the wanted one
// ends the search: the endpoint lists newest first.
constexpr std::int64_t kTaskRunWindow = 100;

// Builds the error without wrapping it in fail(), because decodeRecord hands it to
// json::readRecord as a callback result while other callers wrap it themselves.
Error notA(const nlohmann::json& v, std::string_view what) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", json::kindName(v), what));
}

// A timestamp member: missing or null is the zero time, anything else must
// be RFC 3339 text.
Result<timefmt::Time> getTime(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return timefmt::Time{};
  BRASK_TRY_ASSIGN(std::string s, json::getString(obj, key));
  return timefmt::parseRFC3339(s);
}

// A record of an answer: null is the zero record, any other kind but object
// an error.
template <class T, std::size_t N>
Result<T> decodeRecord(const nlohmann::json& v, const json::Field<T> (&fields)[N]) {
  return json::readRecord(v, fields, [](const nlohmann::json& bad) { return notA(bad, "an object"); });
}

// Each row ties a JSON key to a member. The two timestamps name getTime as their reader, so that a
// run with no such time yet still decodes, with the zero time that duration() shows as "-".
constexpr json::Field<workflowRun> kRunFields[] = {
    json::field<&workflowRun::ID>("id"),
    json::field<&workflowRun::IndexInRepo>("index_in_repo"),
    json::field<&workflowRun::PrettyRef>("prettyref"),
    json::field<&workflowRun::Title>("title"),
    json::field<&workflowRun::Status>("status"),
    json::field<&workflowRun::Event>("event"),
    json::field<&workflowRun::HTMLURL>("html_url"),
    json::field<&workflowRun::Created, getTime>("created"),
    json::field<&workflowRun::Updated, getTime>("updated"),
};

// run_number is what tasksForRun compares with the run index the user typed, so it must stay in
// this table for tasks to be matched to their run.
constexpr json::Field<ciTask> kTaskFields[] = {
    json::field<&ciTask::ID>("id"),
    json::field<&ciTask::Name>("name"),
    json::field<&ciTask::RunNumber>("run_number"),
    json::field<&ciTask::HeadBranch>("head_branch"),
    json::field<&ciTask::Status>("status"),
    json::field<&ciTask::DisplayTitle>("display_title"),
};

constexpr json::Field<workflowFile> kWorkflowFileFields[] = {
    json::field<&workflowFile::Name>("name"),
    json::field<&workflowFile::Path>("path"),
};

// The "workflow_runs" list of an answer (runs and tasks alike use it).
template <class T, std::size_t N>
Result<std::vector<T>> decodeWorkflowRuns(const nlohmann::json& answer, const json::Field<T> (&fields)[N]) {
  // A null answer and an object without the list both count as an empty list, not as a failure;
  // callers report "nothing found" from that. An array, string or number as the whole answer is an
  // error.
  if (answer.is_null()) return std::vector<T>{};
  if (!answer.is_object()) return fail(notA(answer, "an object"));
  BRASK_TRY_ASSIGN(const nlohmann::json* list, json::getArray(answer, "workflow_runs"));
  if (list == nullptr) return std::vector<T>{};
  return json::readEach(*list, [&fields](const nlohmann::json& item) { return decodeRecord(item, fields); });
}

// "…" after the longest prefix of at most limit-1 bytes, for text longer
// than `limit` bytes; a character is never split.
std::string cutCellEllipsis(std::string_view s, std::size_t limit) {
  // The limit must be at least 1, because limit - 1 is unsigned and would wrap at 0. The ellipsis
  // takes three bytes but one column: with limit 14, a 20-letter ASCII text becomes 13 letters and
  // the ellipsis, 16 bytes shown in 14 columns.
  if (s.size() <= limit) return std::string(s);
  return std::string(text::cutUTF8(s, limit - 1)) + "\u2026";
}

}  // namespace

// --- the client ---------------------------------------------------------------

ciLogsClient newCiLogsClient(std::string host, std::string repo, std::string token) {
  return ciLogsClient{std::move(repo), newForgejoClient(baseURLForHost(host), std::move(token), kCIPolicy)};
}

Result<ciLogsClient> ciClientFor(const Context& ctx, std::string host, std::string repo) {
  // The token is looked up while host still holds its value; the next line moves host away, so the
  // two cannot be swapped.
  BRASK_TRY_ASSIGN(std::string token, identity::resolveToken(ctx, host));
  return newCiLogsClient(std::move(host), std::move(repo), std::move(token));
}

// Accepts JSON of whatever kind, null included, so each caller has to check the kind before it
// looks for members.
Result<nlohmann::json> ciLogsClient::get(std::string_view path) {
  BRASK_TRY_ASSIGN(std::string body, api.Get(path));
  return json::parseStream(body);
}

Result<std::vector<workflowRun>> ciLogsClient::runsForBranch(std::string_view branch) {
  // The ref is escaped because a branch name may hold characters such as & or # that would
  // otherwise end the query parameter early.
  const std::string ref = http::escapeQuery("refs/heads/" + std::string(branch));
  BRASK_TRY_ASSIGN(nlohmann::json answer, get(fmt::format("repos/{}/actions/runs?ref={}&limit=20", repo, ref)));
  return decodeWorkflowRuns(answer, kRunFields);
}

// Joins two lists: the runs on the branch itself, and those among the repository's listed runs, at
// most 50, whose ref is the pull request's, such as "#42". Branch runs come first and the others
// are appended in the order of the answer, so the result is not sorted as a whole.
Result<std::vector<workflowRun>> ciLogsClient::runsForPR(int pr, std::string_view branch) {
  BRASK_TRY_ASSIGN(std::vector<workflowRun> runs, runsForBranch(branch));
  BRASK_TRY_ASSIGN(nlohmann::json answer, get(fmt::format("repos/{}/actions/runs?limit=50", repo)));
  BRASK_TRY_ASSIGN(std::vector<workflowRun> recent, decodeWorkflowRuns(answer, kRunFields));
  std::set<std::int64_t> seen;
  for (const auto& r : runs) seen.insert(r.ID);
  const std::string prRef = fmt::format("#{}", pr);
  for (auto& r : recent) {
    // insert() reports false for an ID already present, which drops a run that the branch query
    // returned too and a repeat within this list.
    if (r.PrettyRef != prRef || !seen.insert(r.ID).second) continue;
    runs.push_back(std::move(r));
  }
  return runs;
}

Result<workflowRun> ciLogsClient::runByIndex(std::int64_t index) {
  BRASK_TRY_ASSIGN(nlohmann::json answer, get(fmt::format("repos/{}/actions/runs?run_number={}&limit=1", repo, index)));
  BRASK_TRY_ASSIGN(std::vector<workflowRun> runs, decodeWorkflowRuns(answer, kRunFields));
  // An empty list is a successful answer of the API, so the missing run is turned into a not_found
  // error here, before front() is called.
  if (runs.empty()) return fail(fmt::format("run {} not found", index), ErrorKind::not_found);
  return std::move(runs.front());
}

// The tasks are listed for the whole repository, so this walks the pages and keeps those of the
// wanted run. An error on a later page fails the whole call, and tasks found on earlier pages are
// dropped.
Result<std::vector<ciTask>> ciLogsClient::tasksForRun(std::int64_t index) {
  std::vector<ciTask> found;
  for (int page = 1; page <= kTaskMaxPages; ++page) {
    BRASK_TRY_ASSIGN(nlohmann::json answer,
                     get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo, kTaskPageSize, page)));
    BRASK_TRY_ASSIGN(std::vector<ciTask> tasks, decodeWorkflowRuns(answer, kTaskFields));
    for (const auto& t : tasks)
      if (t.RunNumber == index) found.push_back(t);
    // The empty test must come first, since back() on an empty vector is undefined. For run 862
    // the search ends once a page's last task belongs to run 761 or lower; the margin leaves room
    // for tasks that are not strictly in run order. A page with fewer than 50 tasks is taken as
    // the last one.
    if (tasks.empty() || tasks.back().RunNumber < index - kTaskRunWindow ||
        tasks.size() < static_cast<std::size_t>(kTaskPageSize))
      break;
  }
  return found;
}

// A null answer or one without "head" gives an empty name and no error, so a caller that needs a
// branch must test for it.
Result<std::string> ciLogsClient::prBranch(int pr) {
  BRASK_TRY_ASSIGN(nlohmann::json answer, get(fmt::format("repos/{}/pulls/{}", repo, pr)));
  if (answer.is_null()) return std::string();
  if (!answer.is_object()) return fail(notA(answer, "an object"));
  BRASK_TRY_ASSIGN(const nlohmann::json* head, json::getObject(answer, "head"));
  if (head == nullptr) return std::string();
  return json::getString(*head, "ref");
}

Result<std::vector<workflowFile>> ciLogsClient::listWorkflows() {
  BRASK_TRY_ASSIGN(nlohmann::json answer, get(fmt::format("repos/{}/contents/.forgejo/workflows", repo)));
  if (answer.is_null()) return std::vector<workflowFile>{};
  // The contents endpoint answers with an array for a directory and with an object for a single
  // file, so only a directory is accepted here.
  if (!answer.is_array()) return fail(notA(answer, "an array"));
  return json::readEach(answer, [](const nlohmann::json& entry) { return decodeRecord(entry, kWorkflowFileFields); });
}

Result<void> ciLogsClient::dispatchWorkflow(std::string_view file, std::string_view ref) {
  // Only the ref to run on is sent; the workflow is chosen by the file name in the path.
  json::Value body = json::Value::object();
  body["ref"] = std::string(ref);
  // The answer, whatever it holds, is not read on success.
  BRASK_TRY(api.Post(fmt::format("repos/{}/actions/workflows/{}/dispatches", repo, file), json::write(body)).result());
  return {};
}

// --- logs ---------------------------------------------------------------------

std::string logFilePath(std::string_view prefix, std::string_view repo, std::int64_t taskID) {
  // Logs are spread over subdirectories named by the task ID modulo 256 in two hex digits. Task
  // 1326 gives 46, which is 2e, so its file is <prefix>/<repo>/2e/1326.log.zst.
  return fmt::format("{}/{}/{:02x}/{}.log.zst", prefix, repo, taskID % 256, taskID);
}

// Runs two processes one after the other, with the whole compressed log held in memory between
// them. Each has two ways to fail, not running at all or ending with a bad status, and both are
// folded into one status before the output is used.
Result<std::string> fetchTaskLogs(const PodLogSource& pod, std::string_view repo, std::int64_t taskID,
                                  std::ostream& err) {
  const std::string path = logFilePath(pod.logPrefix, repo, taskID);
  process::ProcessOptions cat;
  // The "--" ends kubectl's own options, so what follows is the command run in the container.
  cat.argv = {"kubectl", "exec", "-n", pod.kubeNamespace, "deployment/" + pod.deployment, "-c", pod.container,
              "--",      "cat",  path};
  auto catRun = process::runProcess(cat);
  Result<void> catStatus = catRun ? catRun->status() : fail(std::move(catRun.error()));
  // What kubectl wrote to standard error is passed on before the status is tested, so its messages
  // appear both when the read fails and when it succeeds with warnings.
  if (catRun && !catRun->err.empty()) {
    err << catRun->err;
    err.flush();
  }
  if (!catStatus) return fail(fmt::format("kubectl exec cat {}", path), std::move(catStatus.error()));

  process::ProcessOptions unzstd;
  unzstd.argv = {"zstd", "-d", "--stdout", "-"};
  // Reading the output is valid only after the status check above: a good status means catRun
  // holds a result and not an error.
  unzstd.input = std::move(catRun->out);
  unzstd.err = process::Output::discard;
  auto unzstdRun = process::runProcess(unzstd);
  Result<void> unzstdStatus = unzstdRun ? unzstdRun->status() : fail(std::move(unzstdRun.error()));
  if (!unzstdStatus) return fail("zstd decompress", std::move(unzstdStatus.error()));
  return std::move(unzstdRun->out);
}

// --- tables -------------------------------------------------------------------

std::string formatElapsed(std::int64_t seconds) {
  // Minutes and seconds are padded only behind a larger unit: 3725 gives "1h02m05s", 65 gives
  // "1m05s" and 5 gives "5s". The value must not be negative, which duration() rules out
  // beforehand.
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h >= 1) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m >= 1) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

// Gives "-" where no sensible length exists: a missing time, two equal times, or an end before the
// start.
std::string workflowRun::duration() const {
  if (Created.isZero() || Updated.isZero() || Created.sameInstant(Updated)) return "-";
  // The elapsed time saturates at the largest duration of 64-bit
  // nanoseconds, and rounds half away from zero to the second.
  constexpr __int128 kSecond = 1'000'000'000;
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  // 128 bits are needed because a difference in seconds times a billion can exceed 64 bits. The
  // nanosecond part may be negative and still adds up: from 10.2 s to 12.1 s is 2 s less 0.1 s, so
  // 1.9 s.
  __int128 ns = (static_cast<__int128>(Updated.seconds) - Created.seconds) * kSecond + (Updated.nanos - Created.nanos);
  ns = std::clamp(ns, -kMax - 1, kMax);
  // Integer division cuts toward zero, so half a second is added to the magnitude first and the
  // sign put back after: 1.5 s gives 2 and -1.5 s gives -2.
  __int128 secs = ns >= 0 ? (ns + kSecond / 2) / kSecond : -((-ns + kSecond / 2) / kSecond);
  // Rounding can step over the limit again: the largest value is about 9223372036.85 s, which
  // rounds up to 9223372037, so it is set back to 9223372036.
  if (secs * kSecond > kMax) secs = kMax / kSecond;
  // This tests the rounded value, so an end 0.4 s before the start has become 0 and prints as
  // "0s".
  if (secs < 0) return "-";
  return formatElapsed(static_cast<std::int64_t>(secs));
}

// The widths in the header and in the rows must be changed together. Ref and title go through
// outsideText before they are cut, so the limits of 14 and 40 apply to the text as printed; the
// title is last and needs no padding.
void printRuns(std::ostream& out, const std::vector<workflowRun>& runs) {
  out << fmt::format("{:<6} {:<12} {:<9} {:<14} {:<10} {}\n", "INDEX", "STATUS", "DURATION", "REF", "EVENT", "TITLE");
  out << std::string(100, '-') << '\n';
  for (const auto& r : runs) {
    out << fmt::format("{:<6} {} {} {} {} {}\n", r.IndexInRepo, text::padRight(r.Status, 12),
                       text::padRight(r.duration(), 9),
                       text::padRight(cutCellEllipsis(outsideText(out, r.PrettyRef), 14), 14),
                       text::padRight(r.Event, 10), cutCellEllipsis(outsideText(out, r.Title), 40));
  }
}

void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks) {
  out << fmt::format("{:<8} {:<12} {}\n", "TASK_ID", "STATUS", "NAME");
  out << std::string(60, '-') << '\n';
  for (const auto& t : tasks)
    out << fmt::format("{:<8} {} {}\n", t.ID, text::padRight(t.Status, 12), outsideText(out, t.Name));
}

// --- the command --------------------------------------------------------------

void addCIHostRepoFlags(cli::FlagSet& flags, std::string* host, std::string* repo) {
  // The flags write through these pointers, so both strings must outlive the parsing of the
  // command line.
  flags.string(host, "host", site::kForgejoHost, "Forgejo hostname");
  flags.string(repo, "repo", site::kDefaultRepo, "repo in owner/name form");
}

namespace {

// Every task's log in turn; a log that cannot be fetched is reported on
// standard error and skipped.
void printRunLogs(Context& ctx, const LogsOptions& opts, const std::vector<ciTask>& tasks) {
  for (const auto& t : tasks) {
    ctx.out << fmt::format("=== Task {}: {} [{}] ===\n", t.ID, outsideText(ctx.out, t.Name), t.Status);
    ctx.out.flush();  // the header stays above whatever kubectl says
    auto log = fetchTaskLogs(opts.pod, opts.repo, t.ID, ctx.err);
    if (!log) {
      ctx.err << fmt::format("  error fetching logs: {}\n", log.error().message());
      // Flushed for the same reason as the header: the message stays under its own task when both
      // streams go to one terminal.
      ctx.err.flush();
      continue;
    }
    ctx.out << outsideText(ctx.out, *log, text::Layout::log) << '\n';
  }
}

void listTasks(Context& ctx, ciLogsClient& client, std::int64_t index, const std::vector<ciTask>& tasks) {
  // The run's own line is a courtesy: without it the task list still helps.
  if (auto run = client.runByIndex(index))
    ctx.out << fmt::format("Run {}: {} [{}] {}\n\n", run->IndexInRepo, run->Status,
                           outsideText(ctx.out, run->PrettyRef), outsideText(ctx.out, run->Title));
  printTaskList(ctx.out, tasks);
  ctx.out << fmt::format("\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n", index);
}

}  // namespace

// The options are tried in a fixed order: a task with logs, then a run, then a pull request, then
// a branch. The first that applies decides the output, and the later ones are not looked at for
// the listing.
Result<void> runLogs(Context& ctx, const LogsOptions& opts) {
  BRASK_TRY_ASSIGN(ciLogsClient client, ciClientFor(ctx, opts.host, opts.repo));

  if (opts.task != 0 && opts.logs) {
    // With a single task a failed fetch fails the command, unlike printRunLogs, which reports it
    // and goes on to the next task.
    BRASK_TRY_ASSIGN(std::string log, fetchTaskLogs(opts.pod, opts.repo, opts.task, ctx.err));
    ctx.out << outsideText(ctx.out, log, text::Layout::log);
    return {};
  }

  std::string branch = opts.branch;
  // A branch given by hand takes precedence over the pull request's own, and saves the request for
  // it.
  if (opts.pr > 0 && branch.empty()) {
    auto head = client.prBranch(opts.pr);
    if (!head) return fail("fetching PR", std::move(head.error()));
    branch = std::move(*head);
  }

  if (opts.run != 0) {
    auto tasks = client.tasksForRun(opts.run);
    if (!tasks) return fail("fetching tasks", std::move(tasks.error()));
    // Finding no tasks is not an error: the message goes to standard output and the command
    // succeeds. The same holds below for runs.
    if (tasks->empty()) {
      ctx.out << fmt::format("no tasks found for run {}\n", opts.run);
      return {};
    }
    if (opts.logs) {
      printRunLogs(ctx, opts, *tasks);
      return {};
    }
    listTasks(ctx, client, opts.run, *tasks);
    return {};
  }

  Result<std::vector<workflowRun>> runs;
  if (opts.pr > 0) {
    ctx.out << fmt::format("PR #{} \u2192 branch: {}\n\n", opts.pr, outsideText(ctx.out, branch));
    runs = client.runsForPR(opts.pr, branch);
  } else {
    // With no pull request and no branch given, the listing falls back to "main".
    runs = client.runsForBranch(branch.empty() ? "main" : branch);
  }
  if (!runs) return fail("fetching runs", std::move(runs.error()));
  if (runs->empty()) {
    ctx.out << "no runs found\n";
    return {};
  }
  printRuns(ctx.out, *runs);
  ctx.out << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return {};
}

std::unique_ptr<cli::Command> makeCILogsCommand() {
  auto cmd = std::make_unique<cli::Command>("logs", "View Forgejo Actions run/task logs");
  cmd->longDesc = kLogsLong;
  // The flags point into this object and run reads it later, so it is shared: the copy captured by
  // the run lambda keeps it alive after this function returns.
  auto opts = std::make_shared<LogsOptions>();
  cli::FlagSet& f = cmd->flags();
  addCIHostRepoFlags(f, &opts->host, &opts->repo);
  f.string(&opts->pod.kubeNamespace, "namespace", "dev", "Kubernetes namespace of the Forgejo pod");
  f.string(&opts->pod.deployment, "deployment", "forgejo", "Deployment name for kubectl exec");
  f.string(&opts->pod.container, "container", "forgejo", "Container name inside the pod");
  f.string(&opts->pod.logPrefix, "log-prefix", "/data/gitea/actions_log",
           "path prefix in pod where action logs are stored");
  // For pr, run and task the default 0 stands for "not given", which is what runLogs tests.
  f.integer(&opts->pr, "pr", 0, "PR number");
  f.string(&opts->branch, "branch", "", "branch name (push-event runs only)");
  f.int64(&opts->run, "run", 0, "run index (user-visible number)");
  f.int64(&opts->task, "task", 0, "task (job) ID");
  f.boolean(&opts->logs, "logs", false, "fetch and print logs for selected task(s)");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) { return runLogs(ctx, *opts); };
  return cmd;
}

}  // namespace brask::forgejo
