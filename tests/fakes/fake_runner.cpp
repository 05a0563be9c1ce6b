/*
 * Answers process runs from a list of stubs instead of starting programs. Stubs, recorded calls
 * and problems live in one mutex-guarded state that the callable from runner() shares, so that
 * state lasts as long as either holder. Each run is recorded first and matched second, and
 * verify() reports what was left over.
 */
#include "fakes/fake_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <utility>

#include "fakes/fake_server.h"

namespace brask::fakes {

struct FakeRunner::State {
  struct Stub {
    std::unique_ptr<RE2> pattern;
    FakeRun run;
    bool used = false;
  };
  mutable std::mutex mu;
  std::vector<Stub> stubs;
  std::vector<RunCall> calls;
  std::string shown;
  std::vector<std::string> unmatched;  // not yet told

  Result<process::ProcessResult> run(const process::ProcessOptions& opts) {
    const std::string line = fmt::format("{}", fmt::join(opts.argv, " "));
    std::lock_guard lock(mu);
    calls.push_back({opts.argv, opts.input.value_or("")});
    Stub* stub = nullptr;
    for (auto& s : stubs) {
      // Stubs are tried in the order they were added: after "kubectl .*", a later stub for
      // "kubectl get" is never reached.
      if (RE2::FullMatch(line, *s.pattern)) {
        stub = &s;
        break;
      }
    }
    if (stub == nullptr) {
      unmatched.push_back(line);
      return fail("fake runner: no stub for " + line);
    }
    // Marked before startError is looked at, so a stubbed failure to start counts as used too.
    stub->used = true;
    const FakeRun& r = stub->run;
    if (r.startError) return fail(*r.startError);
    process::ProcessResult res;
    // With signal 9 and exitCode 0 the caller sees exitCode -1 and signal 9.
    res.exitCode = r.signal != 0 ? -1 : r.exitCode;
    res.signal = r.signal;
    // Each stream goes where the caller asked.
    if (opts.out == process::Output::capture) res.out = r.out;
    if (opts.out == process::Output::passThrough) shown += r.out;
    if (opts.err == process::Output::capture) res.err = r.err;
    if (opts.err == process::Output::passThrough) shown += r.err;
    // Standard error is appended whole, not interleaved: out "a" and err "b" give "ab".
    if (opts.err == process::Output::toStdout) {
      if (opts.out == process::Output::capture) res.out += r.err;
      if (opts.out == process::Output::passThrough) shown += r.err;
    }
    return res;
  }
};

FakeRunner::FakeRunner() : state_(std::make_shared<State>()) {}

FakeRunner::~FakeRunner() { verify(); }

void FakeRunner::on(const std::string& pattern, FakeRun run) {
  auto re = std::make_unique<RE2>(pattern);
  if (!re->ok()) reportFakeProblem("fake runner: bad pattern " + pattern + ": " + re->error());
  std::lock_guard lock(state_->mu);
  state_->stubs.push_back({std::move(re), std::move(run)});
}

ProcessRunner FakeRunner::runner() {
  return [state = state_](const process::ProcessOptions& opts) { return state->run(opts); };
}

std::vector<RunCall> FakeRunner::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::string FakeRunner::shown() const {
  std::lock_guard lock(state_->mu);
  return state_->shown;
}

void FakeRunner::verify() {
  std::vector<std::string> problems;
  {
    // Problems are gathered under the lock but reported after its release, so reportFakeProblem
    // never runs with the mutex held.
    std::lock_guard lock(state_->mu);
    for (auto& line : std::exchange(state_->unmatched, {})) problems.push_back("unmatched run " + line);
    for (auto& s : state_->stubs) {
      if (s.used) continue;
      problems.push_back("unused stub " + s.pattern->pattern());
      s.used = true;  // told once
    }
  }
  for (const auto& p : problems) reportFakeProblem("fake runner: " + p);
}

}  // namespace brask::fakes
