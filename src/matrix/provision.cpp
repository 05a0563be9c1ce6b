/*
 * Creates Matrix accounts and access tokens by running mas-cli through kubectl. The command's
 * flags fill one options object, which runMatrixProvision checks before it sends the slots in
 * order, then the dispatcher, through provisionAccount. That step registers, issues a token and,
 * when asked, saves it before the next account starts. The first register or issue failure ends
 * the run without printing results, but accounts handled before it stay registered and their saved
 * tokens stay in the store.
 */
#include "matrix/provision.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <ostream>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "identity/credentials.h"
#include "identity/slot.h"

namespace brask::matrix {

namespace {

// The credential-store key of the dispatcher's own account.
constexpr std::string_view kDispatcherKey = "brask-dispatcher";
// Used only in the error text; tokenPattern spells the prefix out itself, so the two must change
// together.
constexpr std::string_view kTokenPrefix = "mct_";

// The pattern is compiled once, on first use rather than at start-up, so
// that commands that never issue a token do not pay for it.
const RE2& tokenPattern() {
  // The parentheses are the capturing group that masIssueToken copies out; without a group to fill
  // its argument, PartialMatch would report no match.
  static const RE2 re("(mct_[A-Za-z0-9_]+)");
  return re;
}

// "claude" gives "Claude".
std::string title(std::string_view agent) { return text::toUpper(agent.substr(0, 1)).append(agent.substr(1)); }

std::string serverName(std::string_view homeserver) {
  if (homeserver.starts_with("https://")) homeserver.remove_prefix(8);
  if (homeserver.starts_with("http://")) homeserver.remove_prefix(7);
  return std::string(homeserver);
}

// A failed run of the tool: "<what> %q: <failure>\n<output trimmed>".
Error toolError(std::string_view what, std::string_view username, const masOutput& run) {
  // Dereferences run.error, so call this only for a failed run. The original kind is passed on, so
  // callers can still tell failures apart by it.
  return Error(
      fmt::format("{} {}: {}\n{}", what, text::quote(username), run.error->message(), text::trimSpace(run.output)),
      run.error->kind());
}

// One provisioned account; the JSON output uses the bracketed names.
struct result {
  // For the dispatcher this holds its store key, "brask-dispatcher".
  std::string Slot;      // "slot"
  std::string Username;  // "username"
  std::string MXID;      // "mxid"
  std::string Token;     // "token"
  // False means the account existed already; the token is new either way.
  bool Created = false;  // "created"
};

void printResults(std::ostream& out, const std::vector<result>& results, std::string_view format) {
  // Only the exact word "json" selects JSON; any other value gives the table.
  if (format == "json") {
    json::Value list = json::Value::array();
    for (const result& r : results)
      list.push_back(
          {{"slot", r.Slot}, {"username", r.Username}, {"mxid", r.MXID}, {"token", r.Token}, {"created", r.Created}});
    out << json::write(list, 2) << '\n';
    return;
  }
  // Header and rows share this lambda to keep the columns aligned. The widths and spaces add up to
  // 97 characters, and the token comes last because it is not padded.
  auto row = [&out](std::string_view slot, std::string_view user, std::string_view created, std::string_view mxid,
                    std::string_view token) {
    out << text::padRight(slot, 20) << ' ' << text::padRight(user, 20) << ' ' << text::padRight(created, 8) << ' '
        << text::padRight(mxid, 45) << ' ' << token << '\n';
  };
  row("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
  out << std::string(120, '-') << '\n';
  for (const result& r : results) row(r.Slot, r.Username, r.Created ? "yes" : "no", r.MXID, r.Token);
}

// Registers and issues a token for one account, then saves it when asked.
Result<result> provisionAccount(Context& ctx, const MatrixProvisionOptions& opts, std::string_view key,
                                const std::string& username, const std::string& displayName) {
  // Filled in field order, with the token still empty. The MXID is composed here rather than read
  // from the tool: "claude-kdx-3" on server "chat" gives "@claude-kdx-3:chat".
  result r{std::string(key), username, fmt::format("@{}:{}", username, serverName(opts.homeserver)), "", false};
  auto created = masRegisterUser(ctx.runProcess, opts.ns, username, displayName);
  if (!created) return fail(fmt::format("register {}", text::quote(username)), std::move(created.error()));
  r.Created = *created;
  auto token = masIssueToken(ctx.runProcess, opts.ns, username);
  if (!token) return fail(fmt::format("issue token for {}", text::quote(username)), std::move(token.error()));
  r.Token = std::move(*token);
  if (opts.accounts.save) {
    // The empty Forgejo arguments leave those fields of an existing entry as they are, since the
    // save merges only non-empty values.
    auto s = identity::saveSlotCredentials(ctx.env, key, "", "", r.Token, r.MXID);
    // A failed save is only a warning, because the token can still be printed with the results.
    // Both messages go to standard error, so JSON on standard output stays parseable.
    if (!s)
      ctx.err << fmt::format("warning: could not save credentials for {}: {}\n", key, s.error().message());
    else if (!s->empty())
      ctx.err << *s << '\n';
  }
  return r;
}

}  // namespace

masOutput masExec(const ProcessRunner& runProcess, std::string_view ns, const std::vector<std::string>& args) {
  process::ProcessOptions opts;
  // The "--" ends kubectl's own options, so flags such as --yes reach mas-cli. Each argument is
  // its own argv entry, which keeps a display name with spaces in one piece.
  opts.argv = {"kubectl", "exec", "-n", std::string(ns), std::string(kMASDeployment), "--", "mas-cli", "manage"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // Merged so that the callers' text searches work whichever stream the tool writes to.
  opts.err = process::Output::toStdout;
  masOutput out;
  auto run = runProcess(opts);
  if (!run) {
    out.error = std::move(run.error());
    return out;
  }
  out.output = std::move(run->out);
  // A process that ran but failed leaves both output and error set; masRegisterUser needs that
  // pair to recognise an existing user. When the process could not be run, output is empty.
  if (auto status = run->status(); !status) out.error = std::move(status.error());
  return out;
}

Result<bool> masRegisterUser(const ProcessRunner& runProcess, std::string_view ns, std::string_view username,
                             std::string_view displayName) {
  masOutput run = masExec(
      runProcess, ns,
      {"register-user", "--yes", "--no-admin", "--display-name", std::string(displayName), std::string(username)});
  if (!run.error) return true;
  // Looked for only after a failed run. It rests on the tool's exact wording: if that changed,
  // provisioning an existing user would end in an error.
  if (run.output.find("User already exists") != std::string::npos) return false;
  return fail(toolError("register-user", username, run));
}

Result<std::string> masIssueToken(const ProcessRunner& runProcess, std::string_view ns, std::string_view username) {
  masOutput run = masExec(runProcess, ns, {"issue-compatibility-token", std::string(username)});
  if (run.error) return fail(toolError("issue-compatibility-token", username, run));
  std::string token;
  // Takes the first match and stops at the first character outside the set, so "mct_ab1." gives
  // "mct_ab1".
  if (!RE2::PartialMatch(run.output, tokenPattern(), &token))
    return fail(fmt::format("issue-compatibility-token {}: no {} token in output:\n{}", text::quote(username),
                            kTokenPrefix, text::trimSpace(run.output)));
  return token;
}

Result<void> runMatrixProvision(Context& ctx, const MatrixProvisionOptions& opts) {
  const identity::AccountFlags& acc = opts.accounts;
  // These checks come before any kubectl call, so a bad combination of flags changes nothing in
  // the cluster.
  if (acc.slots.empty() && !opts.dispatcher) return fail("at least one --slot or --dispatcher is required");
  if (opts.dispatcher && acc.operatorName.empty()) return fail("--dispatcher requires --operator");
  // Display names start with the agent's title, which needs a first letter.
  if (acc.agent.empty()) return fail("--agent must not be empty");
  const std::string agentTitle = title(acc.agent);
  const std::string operatorUpper = text::toUpper(acc.operatorName);

  std::vector<result> results;
  for (const std::string& slot : acc.slots) {
    const std::string username = identity::slotUsername(acc.agent, acc.operatorName, slot);
    std::string displayName = fmt::format("{} ({})", agentTitle, slot);
    // With agent "claude" and operator "kdx", "brask-slot-3" shows as "Claude KDX-3". Without an
    // operator or a trailing number it stays "Claude (brask-slot-3)".
    if (auto n = identity::slotNumber(slot); n && !acc.operatorName.empty())
      displayName = fmt::format("{} {}-{}", agentTitle, operatorUpper, *n);
    auto r = provisionAccount(ctx, opts, slot, username, displayName);
    if (!r) return fail(fmt::format("slot {}", slot), std::move(r.error()));
    results.push_back(std::move(*r));
  }
  if (opts.dispatcher) {
    auto r = provisionAccount(ctx, opts, kDispatcherKey, fmt::format("{}-{}-dispatcher", acc.agent, acc.operatorName),
                              fmt::format("{} {} Dispatcher", agentTitle, operatorUpper));
    if (!r) return fail("dispatcher", std::move(r.error()));
    results.push_back(std::move(*r));
  }
  printResults(ctx.out, results, opts.format);
  return {};
}

namespace {

const char* const kProvisionLong = R"(Creates a Matrix user for each named slot via mas-cli in the MAS (Matrix
Authentication Service) pod and issues a new compatibility access token for
each.

With --operator, usernames follow the pattern <agent>-<operator>-<N>, where N
is the number at the end of the slot name:
  brask-slot-1 with --agent claude --operator kdx  ->  claude-kdx-1
  brask-slot-5 with --agent qwen --operator kdx    ->  qwen-kdx-5
Without --operator the legacy name <slot>-bot is used.

--dispatcher also provisions <agent>-<operator>-dispatcher; its token is saved
under the key "brask-dispatcher" in credentials.json, where
'brask dispatcher run' finds it automatically.

Existing users are left untouched; only a new token is issued.

--save writes the tokens to ~/.config/brask/credentials.json so that the
subcommands (matrix-send, matrix-read, dispatcher run, etc.) discover them.

Requires kubectl access with exec permission in the matrix namespace.

Examples:
  brask matrix provision \
    --operator kdx \
    --slot brask-slot-1 --slot brask-slot-2 --slot brask-slot-3 --slot brask-slot-4 \
    --dispatcher \
    --save

  brask matrix provision --operator kdx --slot brask-slot-3 --format json
)";

}  // namespace

std::unique_ptr<cli::Command> makeMatrixProvisionCommand() {
  auto cmd =
      std::make_unique<cli::Command>("provision", "Declaratively provision per-slot Matrix accounts and access tokens");
  cmd->longDesc = kProvisionLong;
  // Shared because the flags keep raw pointers into this object and are parsed after this function
  // returns; the copy captured by cmd->run keeps it alive until then.
  auto opts = std::make_shared<MatrixProvisionOptions>();
  auto& f = cmd->flags();
  f.string(&opts->ns, "namespace", "matrix", "Kubernetes namespace where the MAS pod runs");
  f.string(&opts->homeserver, "homeserver", site::kMatrixServerName,
           "Matrix homeserver domain (used to construct MXIDs)");
  identity::addAccountFlags(f, opts->accounts);
  f.boolean(&opts->dispatcher, "dispatcher", false,
            "Also provision a dispatcher Matrix account (<agent>-<operator>-dispatcher), saved as brask-dispatcher");
  f.string(&opts->format, "format", "table", "Output format: table, json");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) { return runMatrixProvision(ctx, *opts); };
  return cmd;
}

}  // namespace brask::matrix
