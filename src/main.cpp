// The entry: runs the command tree over the arguments, prints a returned
// error once more and exits 0 or 1.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/tree.h"
#include "core/context.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  brask::ProcessEnv env;
  brask::Context ctx{std::cin,
                     std::cout,
                     std::cerr,
                     env,
                     brask::systemHostname,
                     brask::systemWorkingDir,
                     brask::systemNow,
                     [](int fd) { return ::isatty(fd) == 1; },
                     brask::http::newClient,
                     brask::process::runProcess};
  // The tree lives as long as the process: taking it apart at exit would
  // only cost time, at every run.
  static brask::cli::Command* const root = brask::app::makeRootCommand().release();
  brask::cli::Args args(argv + 1, argv + argc);
  auto result = brask::cli::execute(*root, ctx, args);
  std::cout.flush();
  if (!result) {
    // An error without a message was told already.
    if (!result.error().message().empty()) std::cerr << result.error().message() << '\n';
    std::cerr.flush();
    return 1;
  }
  return 0;
}
