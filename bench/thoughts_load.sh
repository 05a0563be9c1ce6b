#!/usr/bin/env bash
# What open /thoughts streams cost `brask agent wakeup`: the rate of POST
# /wakeup (bench/wakeup_post.lua) and GET /healthz measured with wrk, once
# with no stream open and once with STREAMS observers following /thoughts
# (curl -N), the two taking turns for ROUNDS rounds; then, with the streams
# open, the resident memory and thread count of the listener and the time
# from SIGTERM until it has exited (it waits at most 5 s for requests in
# progress, so anything near 5 s means the streams held the shutdown up).
#
#   bench/thoughts_load.sh                              # build-bench/brask
#   BRASK=/path/to/brask STREAMS=200 bench/thoughts_load.sh
#
# Settings (environment): BRASK, STREAMS (100), THREADS (wrk -t, 2), CONNS
# (wrk -c, 50), DURATION (wrk -d, 5s), ROUNDS (3), NGINX_PORT (18495),
# BRASK_PORT (18496).
#
# The streams follow a thought log of a few lines in /tmp/claude-<slot>.log
# (the path the listener reads; the slot name carries this script's process
# id, and the file is removed at the end), so every stream is connected and
# polls the file as it would during a session. nginx stands in for the relay.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
brask=${BRASK:-$root/build-bench/brask}
streams=${STREAMS:-100}
threads=${THREADS:-2}
conns=${CONNS:-50}
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
nginx_port=${NGINX_PORT:-18495}
brask_port=${BRASK_PORT:-18496}
slot=bench$$
thought_log=/tmp/claude-$slot.log

"$root/scripts/setup.sh" nginx wrk curl
if [ ! -x "$brask" ]; then
  echo "thoughts_load: no brask at $brask (configure with -DBRASK_BENCH=ON and build, or set BRASK)" >&2
  exit 1
fi

tmp=$(mktemp -d /tmp/brask-tload-XXXXXX)
pids=()
stream_pids=()
close_streams() {
  for p in "${stream_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${stream_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  stream_pids=()
}
cleanup() {
  close_streams
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp" "$thought_log"
}
trap cleanup EXIT

bench_name=thoughts_load
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"

require_free_ports "NGINX_PORT / BRASK_PORT" "$nginx_port" "$brask_port"
if [ -e "$thought_log" ]; then
  echo "thoughts_load: $thought_log already exists" >&2
  exit 1
fi

cat >"$thought_log" <<'EOF'
{"type":"system","subtype":"init","session_id":"bench"}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Looking at the test."}]}}
{"type":"result","subtype":"success","result":"done"}
EOF

mkdir -p "$tmp/home" "$tmp/streams"
start_nginx "$nginx_port"

env -i HOME="$tmp/home" PATH=/usr/bin:/bin "$brask" agent wakeup --all --slot "$slot" \
  --port "$brask_port" --log-file "$tmp/brask-wakeup.log" \
  --relay "http://127.0.0.1:$nginx_port" --repo bench/repo --url "http://127.0.0.1:$brask_port/wakeup" \
  2>"$tmp/brask.err" &
brask_pid=$!
pids+=("$brask_pid")
wait_up "brask agent wakeup" "$brask_port" "$tmp/brask.err"

# Opens the streams and waits until each has received its first record.
open_streams() {
  local i n
  for i in $(seq 1 "$streams"); do
    curl -sN --max-time 3600 "http://127.0.0.1:$brask_port/thoughts" >"$tmp/streams/$i.out" 2>/dev/null &
    stream_pids+=($!)
  done
  for _ in $(seq 1 200); do
    n=$(grep -l '^data: ' "$tmp/streams/"*.out 2>/dev/null | wc -l)
    [ "$n" -eq "$streams" ] && return 0
    sleep 0.05
  done
  echo "thoughts_load: only $n of $streams streams received a record" >&2
  exit 1
}

measure_both() {  # LABEL
  local path script rps bad
  for path in /wakeup /healthz; do
    script=
    [ "$path" = /wakeup ] && script=$root/bench/wakeup_post.lua
    read -r rps bad _ < <(measure "http://127.0.0.1:$brask_port$path" "$script")
    echo "round $round: $1 $path: $rps requests/s, $bad failed" >&2
    results[$1 $path]+="$rps "
    failures[$1 $path]=$(( ${failures[$1 $path]:-0} + bad ))
  done
}

declare -A results failures
for round in $(seq 1 "$rounds"); do
  measure_both none
  open_streams
  measure_both streams
  close_streams
done

# CPU time (user + system) the listener spends in 2 idle seconds, as a
# percentage of one core.
idle_cpu() {
  local hz a b
  hz=$(getconf CLK_TCK)
  a=$(awk '{print $14 + $15}' "/proc/$brask_pid/stat")
  sleep 2
  b=$(awk '{print $14 + $15}' "/proc/$brask_pid/stat")
  awk -v a="$a" -v b="$b" -v hz="$hz" 'BEGIN {printf "%.1f", (b - a) * 100 / hz / 2}'
}

# The streams stay open for the memory figures and the shutdown.
rss0=$(awk '/^VmRSS:/ {print $2}' "/proc/$brask_pid/status")
cpu0=$(idle_cpu)
open_streams
sleep 1
cpu1=$(idle_cpu)
rss1=$(awk '/^VmRSS:/ {print $2}' "/proc/$brask_pid/status")
threads1=$(awk '/^Threads:/ {print $2}' "/proc/$brask_pid/status")

t0=$(date +%s%N)
kill -TERM "$brask_pid"
rc=0
wait "$brask_pid" || rc=$?
t1=$(date +%s%N)
rest=()
for p in "${pids[@]}"; do [ "$p" = "$brask_pid" ] || rest+=("$p"); done
pids=("${rest[@]}")
sleep 0.2
alive=0
for p in "${stream_pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done

echo
echo "brask agent wakeup, requests per second, median of $rounds rounds (wrk -t$threads -c$conns -d$duration, 127.0.0.1)"
printf '%-10s %14s %14s %9s\n' endpoint "no streams" "$streams streams" change
status=0
for path in /wakeup /healthz; do
  a=$(tr ' ' '\n' <<<"${results[none $path]}" | grep . | median)
  b=$(tr ' ' '\n' <<<"${results[streams $path]}" | grep . | median)
  printf '%-10s %14.0f %14.0f %8.1f%%\n' "$path" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {print (a > 0) ? (b - a) * 100 / a : 0}')"
  for s in none streams; do
    if [ "${failures[$s $path]}" -ne 0 ]; then
      echo "warning: $s $path: ${failures[$s $path]} requests failed (non-2xx or socket errors)" >&2
      status=1
    fi
  done
done
echo
printf 'VmRSS before opening the streams: %s KiB; with %s streams open: %s KiB, %s threads\n' "$rss0" "$streams" "$rss1" "$threads1"
printf 'idle CPU of the listener: %s%% of a core without streams, %s%% with %s streams open\n' "$cpu0" "$cpu1" "$streams"
printf 'SIGTERM to exit with %s streams open: %d ms, exit status %d; streams still open afterwards: %d\n' \
  "$streams" $(( (t1 - t0) / 1000000 )) "$rc" "$alive"
if ! grep -q '^deregistered$' "$tmp/brask.err"; then
  echo "warning: the listener did not deregister; its standard error:" >&2
  cat "$tmp/brask.err" >&2
  status=1
fi
if [ "$rc" -ne 0 ] || [ $(( (t1 - t0) / 1000000 )) -ge 5000 ]; then
  echo "warning: shutdown took 5 s or more, or failed" >&2
  status=1
fi
exit "$status"
