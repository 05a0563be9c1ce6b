#!/usr/bin/env bash
# Checks the tree's names against .clang-tidy (readability-identifier-naming)
# with Debian's clang-tidy, over the sources of a configured build tree.
# Not part of the test command: names are for reviewers, not a gate.
#
#   scripts/check-names.sh [BUILD_DIR] [FILE...]
#
# Needs clang-tidy 16 or later (`apt-get install clang-tidy-16`): older ones
# cannot read libstdc++'s std::expected. libstdc++ 12 offers std::expected
# only to compilers that report C++20 concepts in full, which clang 16 does
# not claim yet though it handles what <expected> uses; the feature macro is
# set for it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
shift || true
tidy=$(command -v clang-tidy-16 || command -v clang-tidy-17 || command -v clang-tidy-18 || true)
if [[ -z "$tidy" ]]; then
  echo "check-names: clang-tidy 16 or later is needed (apt-get install clang-tidy-16)" >&2
  exit 2
fi
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "check-names: $build/compile_commands.json missing: configure the build first" >&2
  exit 2
fi
files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then mapfile -t files < <(git ls-files 'src/*.cpp'); fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s\0' "${files[@]}" | xargs -0 -n 4 -P "$(nproc)" "$tidy" -p "$build" --quiet \
  --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
  --extra-arg=-Wno-builtin-macro-redefined 2>/dev/null >"$out" || true
# A header's finding is reported once for each file that includes it.
findings=$(grep -E '^[^ ].*: warning: .*\[readability-identifier-naming\]' "$out" | sed "s|^$PWD/||" | sort -u || true)
if [[ -n "$findings" ]]; then
  echo "$findings"
  echo "check-names: $(wc -l <<<"$findings") name(s) off the scheme" >&2
  exit 1
fi
if grep -q 'error:' "$out"; then
  grep -E 'error:' "$out" | sort -u | head -20 >&2
  echo "check-names: clang-tidy could not read some files" >&2
  exit 2
fi
echo "check-names: ${#files[@]} file(s), every name on the scheme"
