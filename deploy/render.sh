#!/usr/bin/env bash
# Renders the Jsonnet under deploy/ into the plain YAML beside it, for
# `kubectl apply -f` and `-k` users:
#
#   deploy/render.sh           write every rendered file
#   deploy/render.sh --check   write nothing; fail when a rendered file
#                              differs from what its Jsonnet gives
set -euo pipefail
cd "$(dirname "$0")"

check=false
case "${1:-}" in
  --check) check=true ;;
  '') ;;
  *)
    echo "usage: deploy/render.sh [--check]" >&2
    exit 2
    ;;
esac

# Each rendered file and the Jsonnet expression that gives it.
targets=(
  "file/brask.yaml" "(import 'lib/brask.libsonnet').yaml(import 'file/main.jsonnet', 'file/main.jsonnet')"
  "shared/brask.yaml" "(import 'lib/brask.libsonnet').yaml(import 'shared/main.jsonnet', 'shared/main.jsonnet')"
  "examples/secrets.yaml" "(import 'lib/brask.libsonnet').yaml(import 'examples/secrets.jsonnet', 'examples/secrets.jsonnet')"
  "examples/prometheus.yml" "'# Rendered from examples/prometheus.jsonnet by deploy/render.sh: edit the Jsonnet, not this file.\n' + std.manifestYamlDoc(import 'examples/prometheus.jsonnet', false, false)"
)

stale=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  out=${targets[i]}
  rendered=$(jsonnet -S -J . -e "${targets[i + 1]}")
  if ! $check; then
    printf '%s\n' "$rendered" >"$out"
  elif ! diff -u --label "deploy/$out" --label "rendered from Jsonnet" "$out" <(printf '%s\n' "$rendered"); then
    stale=$((stale + 1))
  fi
done
if [ $stale -gt 0 ]; then
  echo "render: $stale rendered file(s) differ from their Jsonnet; run deploy/render.sh" >&2
  exit 1
fi
$check && echo "render: every rendered file matches its Jsonnet"
exit 0
