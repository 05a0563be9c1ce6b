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

// A program started in the background, its output going to files, for
// tests of the long-running services. The destructor kills it if it still
// runs.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& opts);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Waits until standard error (or output) holds `text`; false after `seconds`
  // or when the process ended first.
  bool waitForErr(const std::string& text, int seconds = 20) const;
  bool waitForOut(const std::string& text, int seconds = 20) const;
  void signal(int sig) const;
  // Waits for the exit; kills it after `seconds`. The result holds the output.
  ProcessResult wait(int seconds = 20);
  bool running();

 private:
  int pid_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
  std::string outPath_, errPath_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// A minimal environment: PATH, and HOME set to `home`.
std::map<std::string, std::string> baseEnv(const std::string& home);

// A fresh temporary directory, removed at process exit.
std::string makeTempDir(const std::string& prefix = "brask-test");

}  // namespace brask::testing
