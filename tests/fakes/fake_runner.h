// A process runner for in-process command tests, in place of a script on
// PATH: every run is recorded (its argument vector and standard input) and
// answered by the first stub whose RE2 pattern matches the whole argument
// vector, joined by single spaces. Like FakeServer it is strict: a run no
// stub matches, and a stub no run used, is a problem told through
// reportFakeProblem when the fake is verified or destroyed.
//
//   brask::fakes::FakeRunner kubectl;
//   kubectl.on("kubectl apply -f -", {.out = "secret/x created\n"});
//   harness.runProcess = kubectl.runner();
//   ... run the command ...
//   EXPECT_EQ(kubectl.calls().at(0).input, "apiVersion: v1\n...");
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"

namespace brask::fakes {

// What a stubbed program does.
struct FakeRun {
  int exitCode = 0;
  int signal = 0;   // when set, it ended by this signal (exitCode -1)
  std::string out;  // what it writes to standard output
  std::string err;  // what it writes to standard error
  // When set, it never started: runProcess fails with this message.
  std::optional<std::string> startError;
};

struct RunCall {
  std::vector<std::string> argv;
  std::string input;  // all of standard input ("" for none)
};

class FakeRunner {
 public:
  FakeRunner();
  ~FakeRunner();
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  // Runs whose joined argument vector fully matches `pattern` do `run`.
  void on(const std::string& pattern, FakeRun run);
  // The runner to put in a Context; it may outlive this fake's scope only
  // as long as it is not called.
  ProcessRunner runner();

  std::vector<RunCall> calls() const;
  // What the runs wrote where the caller asked for output passed through to
  // its own descriptors: each run's standard output, then its standard error.
  std::string shown() const;

  // Tells every run no stub matched and every stub no run used.
  void verify();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brask::fakes
