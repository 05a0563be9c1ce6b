// `ci status <run-index>`: waits until one Actions run has finished and turns
// its result into the exit status, so a script or an agent can wait on CI.
//
// The first poll happens at once. A finished run prints its status on
// standard output (with --json, the run as a JSON object); "success" ends the command successfully, any other
// finished status ends it with the error "run %d: %s" (exit status 1). An
// unfinished run is polled again after --interval until the deadline
// (--timeout after the start) has passed; the deadline is looked at only
// after an unfinished poll, so the wait may pass it by up to one interval
// and one request. A failed poll ends the wait at once.
//
// When standard error is a terminal the wait shows a live line there (run,
// status, time waited), redrawn every second and cleared before the final
// line; standard output and every other run are untouched by it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::forgejo {

// True for the statuses after which a run no longer changes: "success",
// "failure", "cancelled", "skipped".
bool isTerminalRunStatus(std::string_view status);

// The decimal integer at the start of `arg` (leading white space and a sign
// allowed, anything after the digits ignored): "12abc" reads 12. Errors:
// "unexpected EOF" for nothing but white space, "expected integer", and the
// integer parser's out-of-range error.
Result<std::int64_t> scanRunIndex(std::string_view arg);

struct StatusOptions {
  std::string host;
  std::string repo;
  std::chrono::nanoseconds interval = std::chrono::seconds(15);
  std::chrono::nanoseconds timeout = std::chrono::hours(1);
  // The finished run as a JSON object in place of the status word.
  bool json = false;
};

// How the wait pauses: the command sleeps; tests advance a clock instead.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// The whole wait for the run named by `arg`. Errors: "invalid run index %q:
// %w", the token error unchanged, "fetching run %d: %w", "run %d: %s",
// "timed out after %s waiting for run %d (last status: %s)".
Result<void> runStatus(Context& ctx, const StatusOptions& opts, std::string_view arg, const Sleeper& sleep);

std::unique_ptr<cli::Command> makeCIStatusCommand();

}  // namespace brask::forgejo
