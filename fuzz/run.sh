#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ and runs each target for a
# fixed time, one after another, starting from its corpus in fuzz/corpus/.
#
#   fuzz/run.sh [-t SECONDS] [-m] [TARGET...]
#
#   -t SECONDS  time per target (default 60)
#   -m          merge what the run found into fuzz/corpus/<target>/,
#               minimised (hand-named seeds and regression inputs stay)
#   TARGET      names from fuzz/targets.cmake (default: all of them)
#
# Each target's log, new inputs and crash files go to build-fuzz/runs/<target>/;
# a table of executions, corpus sizes and crashes ends the run. The exit
# status is 1 when any target crashed, leaked or hung.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
merge=0
while getopts "t:m" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    m) merge=1 ;;
    *) sed -n '2,16s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# clang and libFuzzer for this build only; the test command does not need them.
scripts/setup.sh clang libclang-rt-14-dev

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^  \([a-z0-9_]*\)$/\1/p' fuzz/targets.cmake)
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DBRASK_TESTS=OFF \
  -DBRASK_FUZZ=ON -DBRASK_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
ninja -C build-fuzz "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Corpus files named by libFuzzer (a SHA-1) are replaced at each merge; any
# other name is a hand-written seed or an input that once broke something.
is_generated() { [[ $(basename "$1") =~ ^[0-9a-f]{40}$ ]]; }

failed=0
summary=()
for t in "${targets[@]}"; do
  dir=build-fuzz/runs/$t
  rm -rf "$dir"
  mkdir -p "$dir/new" "$dir/artifacts"
  echo "fuzz: $t for ${seconds}s" >&2
  status=0
  "build-fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/new" "fuzz/corpus/$t" >"$dir/log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  found=$(find "$dir/artifacts" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    echo "fuzz: $t failed (status $status); see $dir/log and $dir/artifacts/" >&2
  fi
  if [ "$merge" -eq 1 ]; then
    merged=$(mktemp -d)
    # Edges only (no hit counts): the corpus stays at a few hundred files.
    "build-fuzz/fuzz_$t" -merge=1 -use_counters=0 "$merged" "fuzz/corpus/$t" "$dir/new" >"$dir/merge.log" 2>&1
    for f in "fuzz/corpus/$t"/*; do is_generated "$f" && rm -f "$f"; done
    # A kept file that the merge chose again comes back under its SHA-1.
    declare -A kept=()
    for f in "fuzz/corpus/$t"/*; do kept[$(sha1sum <"$f" | cut -c1-40)]=1; done
    for f in "$merged"/*; do [ -n "${kept[$(basename "$f")]:-}" ] || cp "$f" "fuzz/corpus/$t/"; done
    unset kept
    rm -rf "$merged"
  fi
  corpus=$(find "fuzz/corpus/$t" -type f | wc -l)
  summary+=("$(printf '%-18s %6ss %12s %8s %8s' "$t" "$seconds" "${execs:-?}" "$corpus" "$found")")
done

printf '%-18s %7s %12s %8s %8s\n' target time executions corpus crashes
printf '%s\n' "${summary[@]}"
exit "$failed"
