// Child processes: an argument vector (never a shell unless the caller names
// one), an environment, standard input from bytes, and each output stream
// captured, passed through to a descriptor of ours, or discarded.
//
// The child starts with every signal at its default action and an empty
// signal mask (the services block SIGINT and SIGTERM in all their threads,
// which a child must not inherit), and with no descriptor of ours beyond 0, 1
// and 2, so a long-lived child never holds a listening socket or a pipe end.
// Input is written and output read together, so neither side can deadlock on
// a full pipe. The child is killed when the thread that started it ends
// (PR_SET_PDEATHSIG), which runProcess, waiting for it, outlives: a service
// that ends at any moment leaves no child of its own behind.
#pragma once

#include <csignal>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"

namespace brask::process {

// Where one of the child's output streams goes.
enum class Output {
  capture,      // collected into ProcessResult::out / err
  passThrough,  // written straight to a descriptor of ours (see passOutFd/passErrFd)
  discard,      // /dev/null
  toStdout,     // standard error only: joins standard output wherever it goes
                // (captured together into `out`, like a combined output)
};

struct ProcessOptions {
  // argv[0] is the program: a path when it holds a slash, else looked up in
  // the PATH of `env` (when given) or of this process.
  std::vector<std::string> argv;
  // The child's whole environment as NAME=value entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps ours.
  std::string dir;
  // Bytes for standard input; nullopt gives /dev/null (or our own standard
  // input when `inheritInput`).
  std::optional<std::string> input;
  bool inheritInput = false;
  Output out = Output::capture;
  Output err = Output::capture;
  int passOutFd = 1;  // target of Output::passThrough for standard output
  int passErrFd = 2;  // target of Output::passThrough for standard error
  // A stop requested while the program runs kills it (SIGKILL); runProcess
  // then returns as for any program ended by a signal.
  std::stop_token stop;
};

struct ProcessResult {
  std::string out;    // captured standard output (with standard error when combined)
  std::string err;    // captured standard error
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 when it exited
  bool coreDumped = false;

  bool success() const { return exitCode == 0; }
  // Nothing when it exited 0; else an error of kind process worded as Go's
  // exec package words it: "exit status 3", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  Result<void> status() const;
};

// Runs the program to its end and waits for it (no zombie is left on any
// path). Fails only when it cannot start, worded as Go's exec package:
//   exec: "foo": executable file not found in $PATH
//   fork/exec /bin/nope: no such file or directory
//   exec: environment variable contains NUL
// A program that started and failed is a success here; ask status().
Result<ProcessResult> runProcess(const ProcessOptions& opts);

// This process's environment as NAME=value entries, in order.
std::vector<std::string> currentEnvironment();

// `base` with each entry of `overrides` appended, after removing every entry
// of `base` with the same name (so an override replaces an inherited value).
std::vector<std::string> mergeEnvironment(std::vector<std::string> base, const std::vector<std::string>& overrides);

// Blocks SIGPIPE in the calling thread for its lifetime, so that writing to a
// pipe whose reader has gone fails with EPIPE instead of ending the process.
// On destruction a SIGPIPE raised meanwhile is taken off the thread's pending
// set and the previous mask is restored. The process keeps SIGPIPE's default
// action; only this thread, for this scope, is shielded.
class SigpipeShield {
 public:
  SigpipeShield();
  ~SigpipeShield();
  SigpipeShield(const SigpipeShield&) = delete;
  SigpipeShield& operator=(const SigpipeShield&) = delete;

 private:
  sigset_t old_;
  bool wasBlocked_ = false;
};

}  // namespace brask::process
