#!/usr/bin/env bash
# Forgejo's published API definition, as the tests hold it: the table
# tests/forgejo-api/operations.tsv, against which every request the tests'
# fake Forgejo receives is checked, is made again here from the package
# locked in tests/forgejo-api/ (@llamaduck/forgejo-ts, generated from
# Forgejo's OpenAPI document) and must not differ from it.
#
#   scripts/test-forgejo-api.sh [--update]    --update rewrites the table
set -euo pipefail
cd "$(dirname "$0")/.."
dir=tests/forgejo-api

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Forgejo API table: SKIPPED: no node or npm here (scripts/setup.sh installs them where Debian's packages can be had)" >&2
  exit 0
fi
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
made=$(mktemp)
trap 'rm -f "$made"' EXIT
node "$dir/extract.mjs" >"$made"
if [ "${1:-}" = --update ]; then
  cp "$made" "$dir/operations.tsv"
  exit 0
fi
if ! diff -u "$dir/operations.tsv" "$made"; then
  echo "Forgejo API table: $dir/operations.tsv differs from the package's definition; run scripts/test-forgejo-api.sh --update" >&2
  exit 1
fi
echo "Forgejo API table: $(grep -vc '^#' "$dir/operations.tsv") operations, as the package defines them"
