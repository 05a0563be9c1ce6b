#include "support/command.h"

#include <sstream>

#include "app/tree.h"
#include "cli/command.h"

namespace brask::testing {

CommandRun CommandHarness::run(const std::vector<std::string>& argv) const {
  std::istringstream in(input);
  std::ostringstream out, err;
  std::string host = hostname, dir = cwd;
  Context ctx{
      in,       out, err, env, [host] { return Result<std::string>(host); }, [dir] { return Result<std::string>(dir); },
      systemNow};
  const bool tty = terminal;
  ctx.isTerminal = [tty](int fd) { return tty && fd == 1; };
  auto root = app::makeRootCommand();
  auto result = cli::execute(*root, ctx, argv);
  CommandRun r;
  if (!result) {
    r.exitCode = 1;
    r.message = result.error().message();
    err << r.message << '\n';
  }
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace brask::testing
