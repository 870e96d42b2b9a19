#!/usr/bin/env bash
# Korvane's benchmark, one command:
#   bash bench/run.sh              release build in build-bench, then the full run (minutes)
#   bash bench/run.sh --tiny       small counts: only checks that every path still works
#   bash bench/run.sh --build-dir DIR ...   use DIR's already-built programs, build nothing
# Every other option goes to korvane-bench (bash bench/run.sh --help lists them). A full run's
# output is also written to bench/out/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

build=""
args=()
tiny=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=${2:?--build-dir needs a folder}; shift 2 ;;
    --tiny) tiny=1; args+=("$1"); shift ;;
    *) args+=("$1"); shift ;;
  esac
done

if [ -z "$build" ]; then
  build=$root/build-bench
  if [ "$(id -u)" -eq 0 ]; then bash "$root/scripts/install-deps.sh"; fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_WINDOW=OFF \
    -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES="$here/attach.cmake" >/dev/null
  cmake --build "$build" --target korvane-bench -j "${JOBS:-$(nproc)}"
fi

bench=$build/bench/korvane-bench
if [ ! -x "$bench" ]; then
  echo "run.sh: $bench is not built (configure with bench/ added, or run without --build-dir)" >&2
  exit 1
fi

# Idle tunnels hold many descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

if [ "$tiny" -eq 1 ]; then
  exec "$bench" ${args[@]+"${args[@]}"}
fi
mkdir -p "$here/out"
out=$here/out/bench-$(date +%Y%m%d-%H%M%S).txt
set +e
"$bench" ${args[@]+"${args[@]}"} | tee "$out"
status=${PIPESTATUS[0]}
set -e
echo "(written to $out)"
exit "$status"
