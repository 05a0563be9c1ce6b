#!/usr/bin/env bash
# The services' live pages in a real browser: Debian's chromium, headless,
# driven by tests/browser/ui.test.mjs (puppeteer-core, which uses the
# installed browser and downloads none) against a real dispatcher, two real
# listeners and the sandbox's fake relay and Forgejo, all built in BUILD.
# Screenshots of both pages go to BUILD/ui/.
#
#   scripts/test-browser.sh [BUILD]      BUILD defaults to build-asan
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}

chromium=${CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "browser test: SKIPPED: no chromium, node or npm here (scripts/setup.sh installs them where Debian's packages can be had)" >&2
  exit 0
fi

ninja -C "$build" brask brask_net brask_server brask_dev_peers
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
BRASK_BIN=$build/brask BRASK_PEERS=$build/brask_dev_peers BRASK_UI_OUT=$build/ui CHROMIUM=$chromium \
  node --test --test-reporter=spec tests/browser/
