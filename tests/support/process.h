// Runs a program to completion with a controlled environment and captures
// its standard output and standard error separately.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brask::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // the whole environment
  std::string cwd;                          // "" keeps the current one
  std::string input;                        // written to standard input
  int timeoutSeconds = 60;                  // killed after this
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A minimal environment: PATH, and HOME set to `home`.
std::map<std::string, std::string> baseEnv(const std::string& home);

// A fresh temporary directory, removed at process exit.
std::string makeTempDir(const std::string& prefix = "brask-test");

}  // namespace brask::testing
