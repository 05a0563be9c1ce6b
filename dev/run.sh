#!/usr/bin/env bash
# Sets up, builds brask and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRASK_TESTS=OFF >/dev/null
ninja -C build brask brask_net
./build/brask --help
