#!/usr/bin/env bash
# Crash consistency of the dispatcher's state file: kill -9 at random
# moments during a flood of events, frees, pull-request reports and
# broadcasts, KILLS times over (200), each followed by a restart. After every
# kill the state file must decode, and the restarted dispatcher must show
# exactly the state the file holds (slots and queue): never a torn, empty or
# half-written file. The loop is the test suite's
# DispatcherBinary.KilledAtRandomItRestartsFromASavedState, which runs 3
# rounds there; this script runs it long and prints its counts.
#
#   bench/crash_state.sh
#   TESTS=build-asan/brask_tests KILLS=500 bench/crash_state.sh
#
# Needs a build with the tests (the build-asan/ of scripts/test.sh).
set -euo pipefail
bench_name=crash_state
here=$(cd "$(dirname "$0")" && pwd)
tests=${TESTS:-$here/../build-asan/brask_tests}
kills=${KILLS:-200}
if [ ! -x "$tests" ]; then
  echo "$bench_name: no test binary at $tests (build brask_tests, or set TESTS)" >&2
  exit 1
fi
start=$(date +%s)
if ! out=$(BRASK_CRASH_KILLS=$kills "$tests" \
  --gtest_filter='DispatcherBinary.KilledAtRandomItRestartsFromASavedState' 2>&1); then
  echo "$out" | tail -n 60 >&2
  echo "$bench_name: FAILED" >&2
  exit 1
fi
grep '^crash consistency:' <<<"$out"
echo "$bench_name: $kills kills in $(($(date +%s) - start)) s; every state file whole and restored"
