// Runs the real command tree in-process with captured streams and a
// controlled environment, host name and working directory, as the entry
// would run it: the layer prints help and errors, and a returned error is
// printed once more, so `err` holds what a user would see.
//
//   brask::testing::CommandHarness h;
//   h.env.set("FORGEJO_TOKEN", "t");
//   h.cwd = repoDir;
//   auto r = h.run({"pr", "list", "--host", host});
//   EXPECT_EQ(r.exitCode, 0);
//   EXPECT_EQ(r.out, "...");
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace brask::testing {

struct CommandRun {
  int exitCode = 0;     // 0, or 1 when the command returned an error
  std::string out;      // standard output
  std::string err;      // standard error, the entry's final line included
  std::string message;  // the returned error's message, "" on success
};

struct CommandHarness {
  MapEnv env;                            // the whole environment the command sees
  std::string hostname = "workstation";  // names no slot
  std::string cwd = "/";                 // the working directory it is told of
  std::string input;                     // standard input
  bool terminal = false;                 // whether standard output is a terminal
  // How the command sends requests and runs programs: the real ones unless
  // a test puts a fake in.
  HttpClientFactory newHttpClient = http::newClient;
  ProcessRunner runProcess = process::runProcess;

  // Builds a fresh root command and runs it over `argv` (without "brask").
  CommandRun run(const std::vector<std::string>& argv) const;
};

}  // namespace brask::testing
