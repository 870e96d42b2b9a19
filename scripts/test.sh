#!/usr/bin/env bash
# Builds Korvane once and runs every test. On a fresh Debian 12 machine, as root:
#   bash scripts/test.sh
# Environment: BUILD_DIR (default build), JOBS (default: number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
[ -f tests/browser/setup.sh ] && bash tests/browser/setup.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

# The suites are independent and use ephemeral ports only: run them side by side.
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 600 "$@"
