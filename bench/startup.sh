#!/usr/bin/env bash
# Whole-process start-up of commands that make no request, `brask agent
# slot-info`, `brask completion bash` and `brask --help`, next to a Go
# hello-world (bench/peers/go_hello) and, for scale, /bin/true (a C program
# that exits at once: what starting any process costs on this machine).
# The commands take turns, one run each, RUNS times, so all see the same
# background load; each run is timed from posix_spawn to the reaped exit.
# The table shows the median wall time of each and its ratio to Go, the
# median CPU time (user and system) and its ratio, and the instructions each
# executes (callgrind), a figure that does not depend on the load.
#
#   bench/startup.sh                              # build-bench/brask
#   BRASK=/path/to/brask RUNS=500 bench/startup.sh
#   BASE=/other/build/brask bench/startup.sh      # two builds, same run
#
# Settings (environment): BRASK, BASE (a second brask measured in the same
# loop, to compare builds), RUNS (300), WARMUP (20), CALLGRIND (1; 0 skips
# the instruction counts).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
brask=${BRASK:-$root/build-bench/brask}
base=${BASE:-}
runs=${RUNS:-300}
warmup=${WARMUP:-20}
callgrind=${CALLGRIND:-1}

tools=(golang-go python3)
[ "$callgrind" = 1 ] && tools+=(valgrind)
"$root/scripts/setup.sh" "${tools[@]}"
bench_name=startup
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
for b in "$brask" ${base:+"$base"}; do
  require_brask "$b"
  case $b in *[[:space:]]*)
    echo "startup: the path of brask may not contain white space: $b" >&2
    exit 1
    ;;
  esac
done
start_run brask-startup

build_go_peer go_hello

# slot-info finds its slot from the working directory, as in a slot's
# worktree; a clean environment keeps BRASK_SLOT and the like out of it.
wt=$tmp/wt/brask-slot-3
mkdir -p "$wt" "$tmp/home"
cd "$wt"
run_env=(env -i "HOME=$tmp/home" "PATH=/usr/bin:/bin" "LANG=C.UTF-8")

names=("/bin/true" "Go hello-world")
cmds=("/bin/true" "$tmp/go_hello")
for args in "agent slot-info" "completion bash" "--help"; do
  names+=("brask $args")
  cmds+=("$brask $args")
  if [ -n "$base" ]; then
    names+=("  BASE $args")
    cmds+=("$base $args")
  fi
done

# Each command must succeed, and slot-info must find the slot, or the times
# would be those of an error path.
for c in "${cmds[@]}"; do
  # shellcheck disable=SC2086
  if ! "${run_env[@]}" $c >"$tmp/out" 2>&1; then
    echo "startup: '$c' failed:" >&2
    cat "$tmp/out" >&2
    exit 1
  fi
done
for b in "$brask" ${base:+"$base"}; do
  if [ "$("${run_env[@]}" "$b" agent slot-info)" != "$(printf 'slot=brask-slot-3\nport=20001')" ]; then
    echo "startup: $b agent slot-info did not find the slot brask-slot-3" >&2
    exit 1
  fi
done

# Interleaved runs, timed in one process so that the timer's own cost stays
# small and the same for every command. Besides the wall time, wait4 gives
# each run's CPU time (user and system, all threads): Go's runtime starts
# threads that run on the other core when it is idle, so its wall time
# depends on the load more than a single-threaded start does.
python3 - "$runs" "$warmup" "$tmp/home" "${cmds[@]}" >"$tmp/times" <<'PY'
import os, statistics, sys, time
runs, warmup, home = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
cmds = [c.split() for c in sys.argv[4:]]
env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
null = os.open(os.devnull, os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
wall = [[] for _ in cmds]
cpu = [[] for _ in cmds]
for r in range(warmup + runs):
    for i, argv in enumerate(cmds):
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        _, status, ru = os.wait4(pid, 0)
        t1 = time.perf_counter_ns()
        if status != 0:
            sys.exit(f"{' '.join(argv)} exited with status {status}")
        if r >= warmup:
            wall[i].append((t1 - t0) / 1000)
            cpu[i].append((ru.ru_utime + ru.ru_stime) * 1e6)
for w, c in zip(wall, cpu):
    print(f"{statistics.median(w):.0f} {statistics.median(c):.0f}")
PY

# Instructions executed, process start to exit, all threads. Go's runtime
# preempts with signals, which callgrind does not follow; without
# asynchronous preemption it runs the same start-up.
instr=()
for c in "${cmds[@]}"; do
  n=-
  if [ "$callgrind" = 1 ]; then
    # shellcheck disable=SC2086
    n=$("${run_env[@]}" GODEBUG=asyncpreemptoff=1 valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      $c 2>&1 >/dev/null | awk '/Collected :/ {print $NF}')
  fi
  echo "${n:--}" >>"$tmp/instr"
done

{
  printf 'name\twall\tcpu\tinstr\n'
  paste <(printf '%s\n' "${names[@]}") <(tr ' ' '\t' <"$tmp/times") "$tmp/instr"
} | awk -F'\t' -v runs="$runs" '
  NR == 1 { next }
  { n[NR] = $1; w[NR] = $2; c[NR] = $3; i[NR] = $4; if ($1 == "Go hello-world") { gw = $2; gc = $3 } }
  END {
    printf "%-24s %10s %8s %10s %8s %13s\n", "command (" runs " runs each)", "wall µs", "/Go", "CPU µs", "/Go", "instructions"
    for (k = 2; k <= NR; k++)
      printf "%-24s %10d %8.2f %10d %8.2f %13s\n", n[k], w[k], w[k] / gw, c[k], c[k] / gc, i[k]
  }'
