#!/usr/bin/env bash
# Long fuzzing runs: builds the targets like smoke.sh, then fuzzes each named target (all by
# default) for SECONDS, one after another, each with WORKERS processes. What the fuzzer learns is
# kept in BUILD_DIR/fuzz/corpus/<target> and reused by the next run; failing inputs go to
# BUILD_DIR/fuzz/failures/<target>/.
#
#   bash fuzz/run-long.sh BUILD_DIR [--seconds N] [--workers N] [--merge] [TARGET...]
#
#   --seconds N   time per target (default 3600)
#   --workers N   parallel fuzzing processes per target (default: number of cores)
#   --merge       afterwards, add the inputs that reach new code to the seed corpus in
#                 fuzz/corpus/<target> (minimised with -merge=1), to be reviewed and committed
#
# Reproduce a failure: BUILD_DIR/fuzz/<target> BUILD_DIR/fuzz/failures/<target>/crash-...
set -euo pipefail
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run-long.sh BUILD_DIR [--seconds N] [--workers N] [--merge] [TARGET...]}
shift
seconds=3600
workers=$(nproc)
merge=0
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

# shellcheck source=scripts/sanitized-tree.sh
source "$fuzz_dir/../scripts/sanitized-tree.sh"
build=$(build_fuzzers "$build")
[ "${#targets[@]}" -gt 0 ] || mapfile -t targets <"$build/fuzzers.txt"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  corpus=$build/corpus/$target
  failures=$build/failures/$target
  mkdir -p "$corpus" "$failures"
  echo "== $target: ${seconds}s, $workers workers, corpus $corpus"
  # -fork keeps going after a failure is saved, so one run finds as much as it can.
  if ! "$build/$target" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
       -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
       -artifact_prefix="$failures/" "$corpus" "$fuzz_dir/corpus/$target" \
       >"$build/$target.long.log" 2>&1; then
    failed+=("$target")
  fi
  found=$(find "$failures" -type f | wc -l)
  [ "$found" -eq 0 ] || failed+=("$target ($found failing inputs in $failures)")
  tail -n 3 "$build/$target.long.log"
  if [ "$merge" -eq 1 ]; then
    "$build/$target" -merge=1 "$fuzz_dir/corpus/$target" "$corpus" >/dev/null 2>&1 || true
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "no failures"
