#!/usr/bin/env bash
# Builds the fuzz targets with clang in BUILD_DIR, runs each once on the known bad inputs (whole,
# however large), then fuzzes each for SECONDS from its seed corpus in fuzz/corpus/<target>/.
# Fails on any crash, sanitizer report, leak, broken property or hang (an input that takes more
# than 60 s, or a server that stops answering; see each target's header comment).
#
#   bash fuzz/smoke.sh BUILD_DIR [SECONDS]        (SECONDS defaults to $FUZZ_SECONDS or 10)
#
# Inputs the fuzzer finds go to a temporary folder, never into the repository; a failing input
# is kept as BUILD_DIR/fuzz/failures/<target>/crash-* (or leak-*, timeout-*) and printed as a path.
set -euo pipefail
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: smoke.sh BUILD_DIR [SECONDS]}
seconds=${2:-${FUZZ_SECONDS:-10}}

# shellcheck source=scripts/sanitized-tree.sh
source "$fuzz_dir/../scripts/sanitized-tree.sh"
build=$(build_fuzzers "$build")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$fuzz_dir/bad-inputs.sh" "$work/bad"

# Reports (ASan, UBSan, LeakSanitizer) stop the target; libFuzzer saves the input.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
while read -r target; do
  [ -n "$target" ] || continue
  echo "== $target"
  failures=$build/failures/$target
  mkdir -p "$failures" "$work/found/$target"
  if compgen -G "$work/bad/$target/*" >/dev/null; then
    if ! "$build/$target" -timeout=60 -rss_limit_mb=6144 -malloc_limit_mb=2048 \
         -artifact_prefix="$failures/" "$work/bad/$target"/* >"$work/$target.bad.log" 2>&1; then
      tail -n 60 "$work/$target.bad.log"
      failed+=("$target (known bad inputs)")
      continue
    fi
    echo "   known bad inputs: $(ls "$work/bad/$target" | wc -l) handled"
  fi
  if ! "$build/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$failures/" \
       "$work/found/$target" "$fuzz_dir/corpus/$target" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    failed+=("$target")
    continue
  fi
  grep -E "stat::number_of_executed_units|stat::new_units_added" "$work/$target.log" | sed 's/^/   /'
done <"$build/fuzzers.txt"

if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets clean"
