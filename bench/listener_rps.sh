#!/usr/bin/env bash
# Requests per second that `brask agent wakeup` answers on POST /wakeup (a
# ~300-byte event body, bench/wakeup_post.lua) with 50 connections and on
# GET /healthz with 50 and with 1, next to a Go net/http listener doing the
# same work (bench/peers/go_listener) and nginx answering `return 200;`
# (bench/nginx.conf), all measured with wrk on 127.0.0.1 in one run, with
# the 99th percentile of the latency, plus the resident memory (VmRSS) of
# brask and Go after start-up and after the load. Targets take turns for
# ROUNDS rounds so that all see the same background load; the table shows
# the medians.
#
#   bench/listener_rps.sh                               # build-bench/brask
#   BRASK=/path/to/brask ROUNDS=5 DURATION=10s bench/listener_rps.sh
#
# Settings (environment): BRASK, THREADS (wrk -t, 2), CONNS (wrk -c of the
# loaded runs, 50), DURATION (wrk -d, 5s), ROUNDS (3), NGINX_PORT (18490),
# BRASK_PORT (18491), GO_PORT (18492).
#
# brask's listener registers with a relay at start-up and withdraws the
# registration at exit; nginx stands in for the relay (200 to POST and
# DELETE /register).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
brask=${BRASK:-$root/build-bench/brask}
threads=${THREADS:-2}
loaded=${CONNS:-50}
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
nginx_port=${NGINX_PORT:-18490}
brask_port=${BRASK_PORT:-18491}
go_port=${GO_PORT:-18492}

"$root/scripts/setup.sh" nginx wrk golang-go
bench_name=listener_rps
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_brask "$brask"
start_run brask-lrps

require_free_ports "NGINX_PORT / BRASK_PORT / GO_PORT" "$nginx_port" "$brask_port" "$go_port"

# The Go listener, built offline from the standard library alone.
build_go_peer go_listener

mkdir -p "$tmp/home"
start_nginx "$nginx_port"

# Both --slot and --port are given, so no worktree detection; a clean HOME
# means no credential store, so no Matrix loop.
env -i HOME="$tmp/home" PATH=/usr/bin:/bin "$brask" agent wakeup --all --slot bench \
  --port "$brask_port" --log-file "$tmp/brask-wakeup.log" \
  --relay "http://127.0.0.1:$nginx_port" --repo bench/repo --url "http://127.0.0.1:$brask_port/wakeup" \
  2>"$tmp/brask.err" &
brask_pid=$!
pids+=("$brask_pid")
"$tmp/go_listener" --port "$go_port" --slot bench --log-file "$tmp/go-wakeup.log" 2>"$tmp/go.err" &
go_pid=$!
pids+=("$go_pid")
wait_up "brask agent wakeup" "$brask_port" "$tmp/brask.err"
wait_up "go listener" "$go_port" "$tmp/go.err"
sleep 0.5
brask_rss0=$(rss_kib "$brask_pid")
go_rss0=$(rss_kib "$go_pid")

declare -A results latencies failures
servers=(brask go nginx)
declare -A ports=([brask]=$brask_port [go]=$go_port [nginx]=$nginx_port)
# What each round measures: the path and the number of connections.
cases=("/wakeup $loaded" "/healthz $loaded" "/healthz 1")
for round in $(seq 1 "$rounds"); do
  for c in "${cases[@]}"; do
    read -r path conns <<<"$c"
    for s in "${servers[@]}"; do
      script=
      [ "$path" = /wakeup ] && script=$root/bench/wakeup_post.lua
      read -r rps bad p99 < <(measure "http://127.0.0.1:${ports[$s]}$path" "$script")
      echo "round $round: $s $path c$conns: $rps requests/s, p99 $p99 us, $bad failed" >&2
      results[$s $c]+="$rps "
      latencies[$s $c]+="$p99 "
      failures[$s $c]=$(( ${failures[$s $c]:-0} + bad ))
    done
  done
done
sleep 0.5
brask_rss1=$(rss_kib "$brask_pid")
go_rss1=$(rss_kib "$go_pid")
brask_lines=$(grep -c '^WAKEUP ' "$tmp/brask-wakeup.log" || true)
go_lines=$(grep -c '^WAKEUP ' "$tmp/go-wakeup.log" || true)

med() { tr ' ' '\n' <<<"$1" | grep . | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > 0) ? a / b : 0}'; }
echo
echo "requests per second and p99 latency, median of $rounds rounds (wrk -t$threads -d$duration, 127.0.0.1)"
printf '%-14s %9s %9s %9s %11s %9s %10s %10s %9s\n' endpoint brask go nginx brask/nginx brask/go \
  "p99 brask" "p99 go" "p99 b/g"
status=0
for c in "${cases[@]}"; do
  read -r path conns <<<"$c"
  b=$(med "${results[brask $c]}")
  g=$(med "${results[go $c]}")
  n=$(med "${results[nginx $c]}")
  lb=$(med "${latencies[brask $c]}")
  lg=$(med "${latencies[go $c]}")
  printf '%-14s %9.0f %9.0f %9.0f %11.2f %9.2f %8.0fus %8.0fus %9.2f\n' "$path c$conns" "$b" "$g" "$n" \
    "$(ratio "$b" "$n")" "$(ratio "$b" "$g")" "$lb" "$lg" "$(ratio "$lb" "$lg")"
  for s in "${servers[@]}"; do
    if [ "${failures[$s $c]}" -ne 0 ]; then
      echo "warning: $s $path c$conns: ${failures[$s $c]} requests failed (non-2xx or socket errors)" >&2
      status=1
    fi
  done
done
echo
echo "resident memory (VmRSS, KiB); both keep every event in memory until /pending is read"
printf '%-22s %10s %10s\n' "" brask go
printf '%-22s %10s %10s\n' "after start-up" "$brask_rss0" "$go_rss0"
printf '%-22s %10s %10s\n' "after the load" "$brask_rss1" "$go_rss1"
printf '%-22s %10s %10s\n' "WAKEUP lines written" "$brask_lines" "$go_lines"
exit "$status"
