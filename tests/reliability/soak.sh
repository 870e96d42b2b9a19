#!/usr/bin/env bash
# The fault and load tests at full size (CTest runs them smaller). Loopback only; every run is
# bounded in count and time. Builds reliability_tests in BUILD_DIR first (default: build).
#
#   bash tests/reliability/soak.sh [BUILD_DIR] [options]
#
#   --cycles N       relay kill/restart cycles with tunnels carrying data (default 20)
#   --streams N      tunnels carrying data during each cycle (default 4)
#   --concurrent N   concurrent connections through one connect mode and one relay (default 200)
#   --bytes N        bytes each concurrent connection moves both ways (default 1048576)
#   --sequential N   sequential short connections (default 2000)
#   --agents N       idle agent links on one relay (default 5000)
#   --vanish-mib N   MiB moved before a client vanishes mid-transfer (default 256)
#   --only PATTERN   a gtest filter, e.g. 'Load.*' (default: every reliability test)
#   --repeat N       run the whole set N times (default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [[ $1 != --* ]]; then build=$1; shift; fi

export KORVANE_SOAK_RELAY_CYCLES=20
export KORVANE_SOAK_RELAY_STREAMS=4
export KORVANE_SOAK_CONCURRENT=200
export KORVANE_SOAK_CONCURRENT_BYTES=1048576
export KORVANE_SOAK_SEQUENTIAL=2000
export KORVANE_SOAK_AGENTS=5000
export KORVANE_SOAK_VANISH_MIB=256
filter='*'
repeat=1
while [ $# -gt 0 ]; do
  case $1 in
    --cycles) KORVANE_SOAK_RELAY_CYCLES=$2 ;;
    --streams) KORVANE_SOAK_RELAY_STREAMS=$2 ;;
    --concurrent) KORVANE_SOAK_CONCURRENT=$2 ;;
    --bytes) KORVANE_SOAK_CONCURRENT_BYTES=$2 ;;
    --sequential) KORVANE_SOAK_SEQUENTIAL=$2 ;;
    --agents) KORVANE_SOAK_AGENTS=$2 ;;
    --vanish-mib) KORVANE_SOAK_VANISH_MIB=$2 ;;
    --only) filter=$2 ;;
    --repeat) repeat=$2 ;;
    *) echo "unknown option $1 (see the top of $0)" >&2; exit 2 ;;
  esac
  shift 2
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target reliability_tests

# 5 000 agent links need as many descriptors in this process and in the relay.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
env | grep '^KORVANE_SOAK_' | sort
exec "$build/tests/reliability/reliability_tests" --gtest_filter="$filter" --gtest_repeat="$repeat" \
  --gtest_print_time=1
