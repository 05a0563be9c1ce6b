/*
 * Waits for one run by polling and turns its final status into the command's result. runStatus
 * parses the argument, builds one client, then loops: fetch the run, test its status, compare the
 * clock with the deadline, pause through ProgressLine. Time is read from ctx.now() and pauses go
 * through the Sleeper, so a substitute Sleeper has to move that same clock forward, or the redraw
 * loop and the deadline would not end. Progress goes to standard error and the result to standard
 * output.
 */
#include "forgejo/ci_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "forgejo/ci_logs.h"

namespace brask::forgejo {

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

constexpr const char* kStatusLong =
    "Poll a Forgejo Actions run until it reaches a terminal state, then print the\n"
    "status and exit 0 (success) or 1 (failure/cancelled/skipped).\n"
    "\n"
    "The run-index is the user-visible run number shown by 'brask ci logs'.\n"
    "On a terminal, standard error shows the run's status and the time waited\n"
    "while the command polls.\n"
    "\n"
    "Examples:\n"
    "  brask ci status 1234    # block until run 1234 finishes\n"
    "  brask ci status 1234 --interval 30s --timeout 30m\n";

// A status outside this list, an empty or unfamiliar one included, counts as unfinished, so the
// run is polled until the deadline. The comparison is exact, case included.
constexpr std::array<std::string_view, 4> kTerminalStatuses = {"success", "failure", "cancelled", "skipped"};

// `start` + `d`, held at the clock's ends rather than wrapping.
TimePoint addSaturating(TimePoint start, std::chrono::nanoseconds d) {
  using Dur = TimePoint::duration;
  const auto span = std::chrono::duration_cast<Dur>(d);
  // The span is subtracted from the limit because adding it to start first could overflow in the
  // test itself. With a limit of 100, a start of 90 and a span of 20, 90 > 80 holds and the result
  // is 100.
  if (span > Dur::zero() && start > TimePoint::max() - span) return TimePoint::max();
  if (span < Dur::zero() && start < TimePoint::min() - span) return TimePoint::min();
  return start + span;
}

// The live line of a wait on a terminal: "run 12: running (waited 1m05s)" on
// standard error, redrawn in place. Off a terminal it only sleeps.
class ProgressLine {
 public:
  // Keeps a reference to ctx, which must outlive the line. Whether standard error is a terminal is
  // asked once, here.
  ProgressLine(Context& ctx, std::int64_t index, TimePoint start)
      : ctx_(ctx), index_(index), start_(start), live_(ctx.terminal(2)) {}
  // Covers the returns that do not call clear() themselves, the failed fetch and the time-out, so
  // no half-drawn line is left behind.
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Waits `interval` after a poll that saw `status`.
  void wait(std::string_view status, std::chrono::nanoseconds interval, const Sleeper& sleep) {
    if (!live_) {
      sleep(interval);
      return;
    }
    // Drawn before the first sleep, so a status that changed in the last poll shows at once.
    draw(status);
    const TimePoint end = addSaturating(ctx_.now(), interval);
    for (TimePoint now = ctx_.now(); now < end; now = ctx_.now()) {
      // Sleeps in slices of at most a second, the last being what remains: 2.5s gives 1s, 1s and
      // 0.5s when sleeps are exact. With an interval of zero or less the loop is skipped and the
      // next poll follows directly.
      sleep(std::min<std::chrono::nanoseconds>(end - now, 1s));
      draw(status);
    }
  }

  void clear() {
    // Off a terminal nothing is ever drawn, so this test also keeps escape codes out of redirected
    // output, and it makes a second call harmless.
    if (!drawn_) return;
    ctx_.err << "\r\x1b[K";
    ctx_.err.flush();
    drawn_ = false;
  }

 private:
  void draw(std::string_view status) {
    // Rounds down, so 65.9 seconds shows as "1m05s". The system clock can be set back during the
    // wait; a negative result is shown as zero.
    const auto waited = std::chrono::floor<std::chrono::seconds>(ctx_.now() - start_);
    ctx_.err << fmt::format("\r\x1b[Krun {}: {} (waited {})", index_, status,
                            formatElapsed(std::max<std::int64_t>(waited.count(), 0)));
    // The line has no newline, so without the flush it could stay in a buffer during the sleep.
    ctx_.err.flush();
    drawn_ = true;
  }

  Context& ctx_;
  std::int64_t index_;
  TimePoint start_;
  bool live_;
  bool drawn_ = false;
};

// The finished run as `ci status --json` writes it, members by name.
json::Value jsonRun(const workflowRun& r) {
  json::Value v = json::Value::object();
  v["created_at"] = timefmt::formatRFC3339(r.Created);
  // Text as in the run table, such as "1m15s" or "-", not a number of seconds.
  v["duration"] = r.duration();
  v["event"] = r.Event;
  v["id"] = r.ID;
  // The number the user passes to the command; "id" above is a separate field of the server's
  // answer.
  v["number"] = r.IndexInRepo;
  v["ref"] = r.PrettyRef;
  v["status"] = r.Status;
  v["title"] = r.Title;
  v["updated_at"] = timefmt::formatRFC3339(r.Updated);
  v["url"] = r.HTMLURL;
  return v;
}

}  // namespace

bool isTerminalRunStatus(std::string_view status) {
  return std::find(kTerminalStatuses.begin(), kTerminalStatuses.end(), status) != kTerminalStatuses.end();
}

Result<std::int64_t> scanRunIndex(std::string_view arg) {
  const std::string s = text::trimSpace(arg);
  if (s.empty()) return fail("unexpected EOF");
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // Reached for "abc" as well as for a sign with no digit after it, such as "-".
  if (i == digits) return fail("expected integer");
  // The sign is kept in the parsed text, so "-12abc" is read as "-12".
  return text::parseDecimal(std::string_view(s).substr(0, i));
}

Result<void> runStatus(Context& ctx, const StatusOptions& opts, std::string_view arg, const Sleeper& sleep) {
  auto index = scanRunIndex(arg);
  if (!index) return fail(fmt::format("invalid run index {}", text::quote(arg)), std::move(index.error()));
  BRASK_TRY_ASSIGN(ciLogsClient client, ciClientFor(ctx, opts.host, opts.repo));

  const TimePoint start = ctx.now();
  // A huge --timeout gives the latest time the clock can hold instead of wrapping into the past
  // and expiring at once.
  const TimePoint deadline = addSaturating(start, opts.timeout);
  ProgressLine progress(ctx, *index, start);
  for (;;) {
    auto run = client.runByIndex(*index);
    if (!run) return fail(fmt::format("fetching run {}", *index), std::move(run.error()));
    if (isTerminalRunStatus(run->Status)) {
      // Standard output may be the same terminal, so the live line goes before the result is
      // written.
      progress.clear();
      if (opts.json)
        ctx.out << json::write(jsonRun(*run), 2) << '\n';
      else
        ctx.out << run->Status << '\n';
      if (run->Status == "success") return {};
      return fail(fmt::format("run {}: {}", *index, run->Status));
    }
    // Tested after the status, so a run found finished past the deadline still counts. Ignoring
    // request time, a 40s timeout with a 15s interval polls at 0, 15, 30 and 45 seconds, and only
    // the last can time out.
    if (ctx.now() > deadline)
      return fail(fmt::format("timed out after {} waiting for run {} (last status: {})",
                              text::formatDuration(opts.timeout), *index, run->Status),
                  ErrorKind::timeout);
    progress.wait(run->Status, opts.interval, sleep);
  }
}

std::unique_ptr<cli::Command> makeCIStatusCommand() {
  auto cmd =
      std::make_unique<cli::Command>("status <run-index>", "Wait for a CI run to finish and exit with its result");
  cmd->longDesc = kStatusLong;
  cmd->args = cli::ArgRule::exactly(1);
  cmd->silenceUsage = true;
  cmd->exitStatus =
      "0 when the run succeeded; 1 when it failed, was cancelled or skipped, when the wait timed out, and on "
      "any other failure.";
  // The flags write through pointers into this object and the run function reads it later; the
  // lambda's shared copy keeps it alive as long as the command.
  auto opts = std::make_shared<StatusOptions>();
  cli::FlagSet& f = cmd->flags();
  addCIHostRepoFlags(f, &opts->host, &opts->repo);
  f.duration(&opts->interval, "interval", 15s, "polling interval");
  f.duration(&opts->timeout, "timeout", 1h, "maximum time to wait");
  f.boolean(&opts->json, "json", false, "print the finished run as a JSON object instead of its status");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args& args) {
    return runStatus(ctx, *opts, args.at(0), [](std::chrono::nanoseconds d) {
      if (d > 0ns) std::this_thread::sleep_for(d);
    });
  };
  return cmd;
}

}  // namespace brask::forgejo
