#!/usr/bin/env bash
# Memory per slot: SLOTS (10) `brask agent wakeup` listeners running at once
# on this host, next to SLOTS Go listeners (bench/peers/go_listener), each
# measured from /proc/PID/smaps_rollup: the proportional set size (Pss,
# where pages shared between processes are split among them) and the
# private dirty pages (Private_Dirty, what each process alone costs), both
# per slot. Then, from /proc/PID/smaps of the brask listeners, the same two
# figures for each file mapped (the executable, the HTTP modules and every
# library they bring in) and for the anonymous memory (heap, thread stacks),
# averaged over the listeners: what each piece costs a slot.
#
#   bench/memory_per_slot.sh                       # build-bench/brask
#   BRASK=/path/to/brask SLOTS=20 LOAD=1 bench/memory_per_slot.sh
#
# Settings (environment): BRASK, SLOTS (10), NGINX_PORT (18500), BRASK_PORT
# (18501; the listeners take BRASK_PORT and up), GO_PORT (18601 and up),
# SETTLE (seconds after start-up before measuring, 2), LOAD (0; when 1,
# every listener also answers REQUESTS POSTs to /wakeup and GETs of /healthz
# from wrk -c50 before it is measured, and the figures are taken again).
#
# Each listener has its own slot name, port and WAKEUP log, a clean HOME (no
# Matrix loop) and nginx as its relay (bench/nginx.conf answers the
# registration), as in bench/listener_rps.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
brask=${BRASK:-$root/build-bench/brask}
slots=${SLOTS:-10}
nginx_port=${NGINX_PORT:-18500}
brask_port=${BRASK_PORT:-18501}
go_port=${GO_PORT:-18601}
settle=${SETTLE:-2}
load=${LOAD:-0}
threads=2
conns=50
duration=${LOAD_DURATION:-2s}

"$root/scripts/setup.sh" nginx wrk golang-go
bench_name=memory_per_slot
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
require_brask "$brask"
start_run brask-mem

ports=("$nginx_port")
for i in $(seq 0 $((slots - 1))); do ports+=($((brask_port + i)) $((go_port + i))); done
require_free_ports "NGINX_PORT / BRASK_PORT / GO_PORT" "${ports[@]}"

build_go_peer go_listener

mkdir -p "$tmp/home"
start_nginx "$nginx_port"

brask_pids=()
go_pids=()
for i in $(seq 0 $((slots - 1))); do
  p=$((brask_port + i))
  env -i HOME="$tmp/home" PATH=/usr/bin:/bin "$brask" agent wakeup --all --slot "bench-$i" \
    --port "$p" --log-file "$tmp/brask-wakeup-$i.log" \
    --relay "http://127.0.0.1:$nginx_port" --repo bench/repo --url "http://127.0.0.1:$p/wakeup" \
    2>"$tmp/brask-$i.err" &
  brask_pids+=($!)
  pids+=($!)
  g=$((go_port + i))
  "$tmp/go_listener" --port "$g" --slot "bench-$i" --log-file "$tmp/go-wakeup-$i.log" 2>"$tmp/go-$i.err" &
  go_pids+=($!)
  pids+=($!)
done
for i in $(seq 0 $((slots - 1))); do
  wait_up "brask agent wakeup $i" $((brask_port + i)) "$tmp/brask-$i.err"
  wait_up "go listener $i" $((go_port + i)) "$tmp/go-$i.err"
done
sleep "$settle"

# "Pss Private_Dirty" in KiB, summed over the given processes.
rollup() {  # PID...
  local p
  for p in "$@"; do cat "/proc/$p/smaps_rollup"; done |
    awk '/^Pss:/ {pss += $2} /^Private_Dirty:/ {pd += $2} END {print pss, pd}'
}

# Pss and Private_Dirty per mapped file (anonymous memory by kind), summed
# over the given processes, largest Pss first: "KIB_PSS KIB_PD NAME".
per_mapping() {  # PID...
  local p
  for p in "$@"; do cat "/proc/$p/smaps"; done | awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = ($6 == "") ? "[anonymous: heap arenas, thread stacks]" : $6
      for (i = 7; i <= NF; i++) name = name " " $i
      if (name ~ /^\/.*\.so/) sub(/\.so.*/, ".so", name)
      next
    }
    /^Pss:/ {pss[name] += $2}
    /^Private_Dirty:/ {pd[name] += $2}
    END {for (n in pss) print pss[n], pd[n], n}' | sort -k1,1nr
}

report() {  # LABEL
  local bpss bpd gpss gpd
  read -r bpss bpd < <(rollup "${brask_pids[@]}")
  read -r gpss gpd < <(rollup "${go_pids[@]}")
  echo
  echo "memory per slot, $1: $slots listeners of each kind on this host (KiB)"
  printf '%-14s %10s %14s %10s\n' "" Pss Private_Dirty threads
  printf '%-14s %10d %14d %10d\n' brask $((bpss / slots)) $((bpd / slots)) \
    "$(awk '/^Threads:/ {print $2}' "/proc/${brask_pids[0]}/status")"
  printf '%-14s %10d %14d %10d\n' go $((gpss / slots)) $((gpd / slots)) \
    "$(awk '/^Threads:/ {print $2}' "/proc/${go_pids[0]}/status")"
  printf '%-14s %10.2f %14.2f\n' brask/go \
    "$(awk -v a="$bpss" -v b="$gpss" 'BEGIN {print (b > 0) ? a / b : 0}')" \
    "$(awk -v a="$bpd" -v b="$gpd" 'BEGIN {print (b > 0) ? a / b : 0}')"
  echo
  echo "brask per slot by mapping, $1 (KiB; a library's shared pages split among all who map it)"
  printf '%10s %14s  %s\n' Pss Private_Dirty mapping
  per_mapping "${brask_pids[@]}" | awk -v n="$slots" '{
    pss = $1 / n; pd = $2 / n; $1 = ""; $2 = ""; sub(/^  /, "")
    if (pss >= 0.5 || pd >= 0.5) printf "%10.1f %14.1f  %s\n", pss, pd, $0
  }'
}

report "idle after start-up"

if [ "$load" = 1 ]; then
  for i in $(seq 0 $((slots - 1))); do
    measure "http://127.0.0.1:$((brask_port + i))/wakeup" "$root/bench/wakeup_post.lua" >/dev/null
    measure "http://127.0.0.1:$((brask_port + i))/healthz" >/dev/null
    measure "http://127.0.0.1:$((go_port + i))/wakeup" "$root/bench/wakeup_post.lua" >/dev/null
    measure "http://127.0.0.1:$((go_port + i))/healthz" >/dev/null
    # Both keep every event until /pending is read: empty the queues.
    http_status $((brask_port + i)) /pending >/dev/null
    http_status $((go_port + i)) /pending >/dev/null
  done
  sleep "$settle"
  report "after wrk -c$conns -d$duration on /wakeup and /healthz, queues emptied"
fi
