/*
 * Implements four one-shot commands that each send a single request and print one line on success.
 * Registering and deregistering share a helper and differ in HTTP method and wording, while the
 * two dispatcher commands first settle the slot name and then the authorization, so a failure in
 * either ends the command before a request is sent. The factories at the end bind flags to an
 * options object that the run callback shares, and the parser must fill it before that callback
 * runs.
 */
#include "agent/relay_cmd.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <ostream>

#include "core/text.h"
#include "identity/api_token.h"
#include "identity/slot.h"
#include "message/relay.h"

namespace brask::agent {

namespace {

constexpr const char* kDoneLong =
    "Mark this slot as free in the dispatcher, making it available for the next\n"
    "assignment. The slot name is auto-detected from the current worktree path.\n"
    "\n"
    "Call this when you have finished your assigned work.\n"
    "\n"
    "Examples:\n"
    "  brask agent done\n"
    "  brask agent done --dispatcher-url http://127.0.0.1:18081\n";

constexpr const char* kOpenedPRLong =
    "Record the PR number that this slot opened, so that follow-up /claude\n"
    "comments on that PR are routed back to this slot rather than to an\n"
    "arbitrary free slot.\n"
    "\n"
    "Call this immediately after tea pr create or brask pr create.\n"
    "\n"
    "Examples:\n"
    "  brask agent opened-pr 180\n"
    "  brask agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081\n";

// The registration both one-shot relay commands send; --all has no effect
// here, so they never send a wildcard.
Result<void> runRelayCommand(Context& ctx, const RelayOptions& opts, std::string_view method, std::string_view verb) {
  // Zero is the flag's default, so it counts as no issue given. These checks come before the call,
  // so incomplete options send nothing.
  if (opts.issue == 0 && opts.branch.empty()) return fail("one of --issue or --branch is required");
  if (opts.url.empty()) return fail(fmt::format("--url is required for {}", verb));
  auto r = message::relayCall(method, opts.relay + "/register", opts.repo, opts.issue, opts.branch, opts.url);
  // The verb is a stem that takes its endings here: "register" gives "registering" in the error
  // and "registered" in the output. A verb ending in "e" would come out misspelled.
  if (!r) return fail(fmt::format("{}ing", verb), std::move(r.error()));
  ctx.out << fmt::format("{}ed: relay={} repo={} url={}\n", verb, opts.relay, opts.repo, opts.url);
  return {};
}

Result<std::string> slotName(const Context& ctx, const DoneOptions& opts) {
  // An explicit slot wins, and detection is not even tried, so the command also works outside a
  // slot's worktree.
  if (!opts.slot.empty()) return opts.slot;
  auto info = identity::currentSlotInfo(ctx);
  if (!info) return fail("--slot not set and could not auto-detect from path", std::move(info.error()));
  return info->name;
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
// Unlike std::isspace, this depends on no locale and accepts negative char values.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// The flags are handed pointers into opts, so opts must stay alive and in place until parsing is
// over.
void addRelayFlags(cli::FlagSet& flags, RelayOptions& opts) {
  flags.string(&opts.relay, "relay", site::kRelayURL, "Relay base URL");
  flags.string(&opts.repo, "repo", site::kDefaultRepo, "repo in owner/name form");
  flags.integer(&opts.issue, "issue", 0, "issue or PR number to watch (mutually exclusive with --branch/--all)");
  flags.string(&opts.branch, "branch", "", "branch to watch for CI events (mutually exclusive with --issue/--all)");
  flags.boolean(&opts.all, "all", false, "wildcard: receive all repo events regardless of branch or issue");
  flags.string(&opts.url, "url", "", "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

void addDispatcherFlags(cli::FlagSet& flags, DoneOptions& opts) {
  flags.string(&opts.slot, "slot", "", "slot name (default: auto-detected from worktree path)");
  // DoneOptions carries the same default for callers that skip the flag parser, so the two have to
  // change together.
  flags.string(&opts.dispatcherURL, "dispatcher-url", "http://127.0.0.1:18081", "dispatcher base URL");
}

Result<void> runRegister(Context& ctx, const RegisterOptions& opts) {
  return runRelayCommand(ctx, opts, "POST", "register");
}

Result<void> runDeregister(Context& ctx, const DeregisterOptions& opts) {
  return runRelayCommand(ctx, opts, "DELETE", "deregister");
}

Result<void> runDone(Context& ctx, const DoneOptions& opts) {
  BRASK_TRY_ASSIGN(std::string slot, slotName(ctx, opts));
  BRASK_TRY_ASSIGN(std::string authorization, identity::clientAuthorization(ctx.env));
  auto r = message::notifyDispatcherDone(opts.dispatcherURL, slot, authorization);
  if (!r) return fail("notifying dispatcher", std::move(r.error()));
  ctx.out << fmt::format("slot {} marked free\n", slot);
  return {};
}

// Collects the longest leading piece that looks like a number and leaves its conversion to
// text::parseInt. For " +180/files" the space is skipped, the sign and "180" are gathered, and the
// slash ends the scan. The prefix stays in the collected text, so "0x1F" is passed on whole.
Result<std::int64_t> scanPRNumber(std::string_view arg) {
  std::size_t i = 0;
  while (i < arg.size() && isSpace(arg[i])) ++i;
  std::string tok;
  if (i < arg.size() && (arg[i] == '+' || arg[i] == '-')) tok += arg[i++];
  // The digits a number may hold after its prefix; a lone "0" already counts
  // as a number, so "0" followed by anything else reads as zero.
  std::string_view digits = "0123456789_";
  bool haveDigits = false;
  if (i < arg.size() && arg[i] == '0') {
    tok += arg[i++];
    haveDigits = true;
    // A leading zero without a base letter selects octal digits. "017" is collected whole, but
    // "08" stops before the 8 and leaves just "0", which runOpenedPR then refuses.
    digits = "01234567_";
    if (i < arg.size()) {
      char p = arg[i];
      if (p == 'b' || p == 'B')
        digits = "01_";
      else if (p == 'o' || p == 'O')
        digits = "01234567_";
      else if (p == 'x' || p == 'X')
        digits = "0123456789abcdefABCDEF_";
      // The letter is consumed only when it names a base. In "0z" the z stays unread and the scan
      // ends with "0".
      if (p == 'b' || p == 'B' || p == 'o' || p == 'O' || p == 'x' || p == 'X') tok += arg[i++];
    }
  }
  while (i < arg.size() && digits.find(arg[i]) != std::string_view::npos) {
    tok += arg[i++];
    haveDigits = true;
  }
  // Empty input, a lone sign and text such as "abc" end here. A number glued to a leading "#" does
  // too, since "#180" has no digit where the scan starts.
  if (!haveDigits) return fail("expected integer");
  return text::parseInt(tok, 64);
}

Result<void> runOpenedPR(Context& ctx, const OpenedPROptions& opts, std::string_view prArg) {
  BRASK_TRY_ASSIGN(std::string slot, slotName(ctx, opts));
  auto pr = scanPRNumber(prArg);
  // Unreadable numbers, zero and negative ones share this message, which quotes the argument as
  // typed. The parse result is tested first because *pr holds a value only on success.
  if (!pr || *pr < 1) return fail(fmt::format("pr must be a positive integer, got {}", text::quote(prArg)));
  BRASK_TRY_ASSIGN(std::string authorization, identity::clientAuthorization(ctx.env));
  auto r = message::notifyDispatcherOpenedPR(opts.dispatcherURL, slot, *pr, authorization);
  if (!r) {
    // The dispatcher's own refusal is reported as it stands; only a failure
    // to reach it gets the context.
    if (r.error().kind() == ErrorKind::http) return fail(std::move(r.error()));
    return fail("notifying dispatcher", std::move(r.error()));
  }
  ctx.out << fmt::format("slot {} recorded opened PR #{}\n", slot, *pr);
  return {};
}

std::unique_ptr<cli::Command> makeRegisterCommand() {
  auto cmd = std::make_unique<cli::Command>(kRegisterSummary);
  // The callback's copy of the shared pointer keeps the options alive after this function returns,
  // and with them the addresses the flags write to.
  auto opts = std::make_shared<RegisterOptions>();
  addRelayFlags(cmd->flags(), *opts);
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) -> Result<void> { return runRegister(ctx, *opts); };
  return cmd;
}

std::unique_ptr<cli::Command> makeDeregisterCommand() {
  auto cmd = std::make_unique<cli::Command>(kDeregisterSummary);
  auto opts = std::make_shared<DeregisterOptions>();
  addRelayFlags(cmd->flags(), *opts);
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) -> Result<void> {
    return runDeregister(ctx, *opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> makeDoneCommand() {
  auto cmd = std::make_unique<cli::Command>(kDoneSummary);
  cmd->longDesc = kDoneLong;
  auto opts = std::make_shared<DoneOptions>();
  addDispatcherFlags(cmd->flags(), *opts);
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) -> Result<void> { return runDone(ctx, *opts); };
  return cmd;
}

std::unique_ptr<cli::Command> makeOpenedPRCommand() {
  auto cmd = std::make_unique<cli::Command>(kOpenedPRSummary);
  cmd->longDesc = kOpenedPRLong;
  // The callback reads args.at(0), so this rule and that index belong together.
  cmd->args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<OpenedPROptions>();
  addDispatcherFlags(cmd->flags(), *opts);
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args& args) -> Result<void> {
    return runOpenedPR(ctx, *opts, args.at(0));
  };
  return cmd;
}

}  // namespace brask::agent
