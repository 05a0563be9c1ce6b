#!/usr/bin/env bash
# Failover of the shared dispatcher: two replicas on a PostgreSQL of their
# own, three fake slots that free themselves after a little work, EVENTS
# events per round (500) through a stand-in for a load balancer that tries
# the other replica on a refusal, a time-out or a 503, and ROUNDS rounds (20)
# of each fault: SIGTERM of the leader, SIGKILL of the leader, SIGSTOP of
# the leader for 20 s then SIGCONT, the database stopped for 10 s, a slot
# that takes connections and never answers. It prints, per fault: lost
# events (answered 200, never dispatched nor refused as the queue was full),
# the most requests a slot held at once, duplicate deliveries, takeover
# times, what the paused leader changed after it woke, the answers during
# the outage that were not 503; and the dispatch latency (sent to received
# by the slot) of the events before each fault.
#
# The loop is the test suite's SharedFailoverPostgres.DISABLED_NoEventLostAcrossFaults,
# kept out of the routine run while it still finds faults; this script runs it.
#
#   bench/failover.sh
#   TESTS=build-asan/brask_tests ROUNDS=5 EVENTS=200 bench/failover.sh
#
# Needs a build with the tests (the build-asan/ of scripts/test.sh) and
# PostgreSQL's server programs (scripts/setup.sh installs them). A full run
# takes about ROUNDS × 1.5 minutes.
set -euo pipefail
bench_name=failover
here=$(cd "$(dirname "$0")" && pwd)
tests=${TESTS:-$here/../build-asan/brask_tests}
rounds=${ROUNDS:-20}
events=${EVENTS:-500}
if [ ! -x "$tests" ]; then
  echo "$bench_name: no test binary at $tests (build brask_tests, or set TESTS)" >&2
  exit 1
fi
start=$(date +%s)
if ! out=$(BRASK_FAILOVER_ROUNDS=$rounds BRASK_FAILOVER_EVENTS=$events "$tests" \
  --gtest_also_run_disabled_tests --gtest_filter='SharedFailoverPostgres.DISABLED_NoEventLostAcrossFaults' 2>&1); then
  grep '^failover:' <<<"$out" || true
  echo "$out" | tail -n 80 >&2
  echo "$bench_name: FAILED" >&2
  exit 1
fi
grep '^failover:' <<<"$out"
echo "$bench_name: $rounds round(s) of $events events per fault in $(($(date +%s) - start)) s"
