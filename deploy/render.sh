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

# Each rendered file, the Jsonnet it comes from and the expression that
# gives its objects; the YAML is written by lib/json2yaml.py.
targets=(
  file/brask.yaml file/main.jsonnet "(import 'lib/brask.libsonnet').list(import 'file/main.jsonnet')"
  shared/brask.yaml shared/main.jsonnet "(import 'lib/brask.libsonnet').list(import 'shared/main.jsonnet')"
  examples/secrets.yaml examples/secrets.jsonnet "(import 'lib/brask.libsonnet').list(import 'examples/secrets.jsonnet')"
  examples/prometheus.yml examples/prometheus.jsonnet ""
)

stale=0
for ((i = 0; i < ${#targets[@]}; i += 3)); do
  out=${targets[i]} source=${targets[i + 1]} expr=${targets[i + 2]}
  header="# Rendered from $source by deploy/render.sh: edit the Jsonnet, not this file."
  if [ -n "$expr" ]; then
    rendered=$(jsonnet -J . -e "$expr" | lib/json2yaml.py --stream)
  else
    rendered=$(jsonnet "$source" | lib/json2yaml.py)
  fi
  if ! $check; then
    printf '%s\n%s\n' "$header" "$rendered" >"$out"
  elif ! diff -u --label "deploy/$out" --label "rendered from $source" "$out" <(printf '%s\n%s\n' "$header" "$rendered"); then
    stale=$((stale + 1))
  fi
done
if [ $stale -gt 0 ]; then
  echo "render: $stale rendered file(s) differ from their Jsonnet; run deploy/render.sh" >&2
  exit 1
fi
$check && echo "render: every rendered file matches its Jsonnet"
exit 0
