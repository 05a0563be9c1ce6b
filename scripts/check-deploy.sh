#!/usr/bin/env bash
# Checks the Kubernetes objects under deploy/, offline: the Jsonnet is
# formatted and evaluates in file and shared mode, the rendered YAML is what
# the Jsonnet gives, every object matches the Kubernetes API schemas with
# unknown fields refused, and the cross-check table holds against the built
# brask (its commands and flags, probe and Service ports, Secret keys,
# selectors). The checks' own tests run first.
#
#   scripts/check-deploy.sh [BUILD]      BUILD (default build-asan) holds the brask to ask
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}

mapfile -t sources < <(find deploy -name '*.jsonnet' -o -name '*.libsonnet' | LC_ALL=C sort)
if ! jsonnetfmt --test "${sources[@]}"; then
  echo "check-deploy: Jsonnet not formatted; run: jsonnetfmt -i ${sources[*]}" >&2
  exit 1
fi
echo "check-deploy: ${#sources[@]} Jsonnet files formatted"

for main in deploy/file/main.jsonnet deploy/shared/main.jsonnet deploy/examples/*.jsonnet; do
  jsonnet "$main" >/dev/null
done
echo "check-deploy: file and shared mode and the examples evaluate"

deploy/render.sh --check

ninja -C "$build" brask
(cd tests/deploy && npm ci --no-audit --no-fund --loglevel=error)
node --test --test-reporter=spec tests/deploy/
node tests/deploy/check.mjs --brask "$build/brask" --secrets deploy/examples/secrets.yaml \
  deploy/file/brask.yaml deploy/shared/brask.yaml
