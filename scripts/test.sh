#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the services' concurrency tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# Objects are shared through ccache between the build trees and clones.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build() {  # build DIR SANITIZERS [TARGET...]
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRASK_WERROR=ON -DBRASK_SANITIZE="$2" >/dev/null
  ninja -C "$1" -j "$jobs" brask brask_net brask_tests "${@:3}"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The table of Forgejo's API definition that the suite checks every request
# of its fake Forgejo against, made again from the locked package.
scripts/test-forgejo-api.sh

# brask_fuzz_replay replays the fuzz corpora (FuzzReplay.*).
build build-asan address,undefined brask_fuzz_replay
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 600)

# The services' live pages in a real browser (Debian's chromium, headless),
# against the binaries just built.
scripts/test-browser.sh build-asan

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The services' threads: the dispatcher, the HTTP server (its workers and
# the serving thread that watches them), the Matrix loop, the listener's
# queue and router.
# The built binary's own tests run under the first build only.
tsan_tests='Concurren|HttpServer|Dispatcher|MatrixSync|AgentPending|AgentRouter|AgentWakeup'
build build-tsan thread
(cd build-tsan && ctest --output-on-failure -j "$jobs" --timeout 600 -R "$tsan_tests" -E 'Binary|Postgres')

# The Kubernetes objects under deploy/: Jsonnet, rendered YAML, API schemas
# and the cross-check against the brask just built.
scripts/check-deploy.sh build-asan

# The Debian package, built (Release) and checked as an operator installs it.
scripts/test-package.sh
