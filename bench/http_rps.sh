#!/usr/bin/env bash
# Requests per second that a running `brask dispatcher run` answers on
# /healthz and /slots, next to nginx answering `return 200;` (bench/nginx.conf)
# on the same paths, all measured with wrk on 127.0.0.1 in one run. Each
# target is measured ROUNDS times, the targets taking turns so that both see
# the same background load; the table shows the medians.
#
#   bench/http_rps.sh                                # build-bench/brask
#   BRASK=/path/to/brask ROUNDS=5 DURATION=10s bench/http_rps.sh
#
# Settings (environment): BRASK, THREADS (wrk -t, 2), CONNS (wrk -c, 50),
# DURATION (wrk -d, 5s), ROUNDS (3), BRASK_PORT (18481), NGINX_PORT (18480).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
brask=${BRASK:-$root/build-bench/brask}
threads=${THREADS:-2}
conns=${CONNS:-50}
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
brask_port=${BRASK_PORT:-18481}
nginx_port=${NGINX_PORT:-18480}

"$root/scripts/setup.sh" nginx wrk
bench_name=http_rps
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_brask "$brask"
start_run brask-rps

require_free_ports "BRASK_PORT / NGINX_PORT" "$brask_port" "$nginx_port"

start_nginx "$nginx_port"
mkdir -p "$tmp/home"

# The dispatcher with two slots that are never called (neither endpoint
# measured here reaches a slot), no relay, and a clean HOME so that no
# credentials of this machine are read.
env -i HOME="$tmp/home" PATH=/usr/bin:/bin "$brask" dispatcher run --no-relay \
  --port "$brask_port" --self-url "http://127.0.0.1:$brask_port" \
  --slot slot-1=http://127.0.0.1:9 --slot slot-2=http://127.0.0.1:9 \
  --forgejo-url http://127.0.0.1:9 --forgejo-token bench --state-file "" \
  >/dev/null 2>"$tmp/dispatcher.log" &
pids+=($!)

wait_up "brask dispatcher" "$brask_port" "$tmp/dispatcher.log"

declare -A results failures
targets=("brask /healthz" "nginx /healthz" "brask /slots" "nginx /slots")
for round in $(seq 1 "$rounds"); do
  for t in "${targets[@]}"; do
    server=${t% *}
    path=${t#* }
    port=$brask_port
    [ "$server" = nginx ] && port=$nginx_port
    read -r rps bad _ < <(measure "http://127.0.0.1:$port$path")
    echo "round $round: $t: $rps requests/s, $bad failed" >&2
    results[$t]+="$rps "
    failures[$t]=$(( ${failures[$t]:-0} + bad ))
  done
done

echo
echo "requests per second, median of $rounds rounds (wrk -t$threads -c$conns -d$duration, 127.0.0.1)"
printf '%-10s %14s %14s %12s\n' endpoint brask nginx brask/nginx
status=0
for path in /healthz /slots; do
  b=$(tr ' ' '\n' <<<"${results[brask $path]}" | grep . | median)
  n=$(tr ' ' '\n' <<<"${results[nginx $path]}" | grep . | median)
  printf '%-10s %14.0f %14.0f %12.2f\n' "$path" "$b" "$n" "$(awk -v b="$b" -v n="$n" 'BEGIN {print (n > 0) ? b / n : 0}')"
  for s in brask nginx; do
    if [ "${failures[$s $path]}" -ne 0 ]; then
      echo "warning: $s $path: ${failures[$s $path]} requests failed (non-2xx or socket errors)" >&2
      status=1
    fi
  done
done
exit "$status"
