/*
 * Runs a command line against string streams and returns what it wrote and how it ended. Both
 * public entry points go through runWith and differ only in how they answer which descriptors are
 * terminals. Each run builds its own streams, context and command tree, so runs of one harness
 * share only the harness's own fields.
 */
#include "support/command.h"

#include <algorithm>
#include <sstream>

#include "app/tree.h"
#include "cli/command.h"
#include "support/terminal.h"

namespace brask::testing {

namespace {

CommandRun runWith(const CommandHarness& h, const std::vector<std::string>& argv, std::function<bool(int)> isTerminal) {
  std::istringstream in(h.input);
  std::ostringstream out, err;
  std::string host = h.hostname, dir = h.cwd;
  // A harness that plays a terminal has one on standard output.
  if (!isTerminal && h.terminal) isTerminal = [](int fd) { return fd == 1; };
  Context ctx{in,
              out,
              err,
              h.env,
              [host] { return Result<std::string>(host); },
              [dir] { return Result<std::string>(dir); },
              systemNow,
              std::move(isTerminal),
              h.newHttpClient,
              h.runProcess};
  auto root = app::makeRootCommand();
  auto result = cli::execute(*root, ctx, argv);
  CommandRun r;
  if (!result) {
    r.exitCode = 1;
    // An empty message still leaves the exit code at 1.
    r.message = result.error().message();
    // The entry prints nothing more for an error already told.
    if (!r.message.empty()) err << r.message << '\n';
  }
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace

CommandRun CommandHarness::run(const std::vector<std::string>& argv) const { return runWith(*this, argv, nullptr); }

CommandRun runOnTerminals(const CommandHarness& h, const std::vector<std::string>& argv, std::vector<int> fds) {
  return runWith(h, argv, [fds](int fd) { return std::find(fds.begin(), fds.end(), fd) != fds.end(); });
}

}  // namespace brask::testing
