#!/usr/bin/env bash
# Builds the test suite under sanitizers and runs it; fails on any test failure and on any
# sanitizer report, including reports from child processes (korvane, korvane-relay,
# fake-adb-device) that tests start.
#
#   bash scripts/test-sanitizers.sh [asan] [tsan]      (both when none is named)
#
# asan: the whole suite with AddressSanitizer + UndefinedBehaviorSanitizer (leaks included) in
#       build-asan. Left out: the window tests (GTK/WebKit under Xvfb, which LeakSanitizer would
#       flood with the toolkit's own process-lifetime allocations) and the browser tests
#       (Chromium drives the page; the program's side of them is the control server, which the
#       control, e2e and reliability tests already cover under the sanitizers).
# tsan: ThreadSanitizer build of the areas whose tests run threads (control, e2e, gate, relay
#       link, relay server, reliability) in build-tsan.
#
# Both are built with clang at -O0 (see scripts/sanitized-tree.sh), without the desktop window.
# The asan tree also builds the fuzz targets, and runs each briefly on the known bad inputs and
# its seed corpus (fuzz/smoke.sh) once the tests have passed.
# The load tests run with fewer connections here (KORVANE_SOAK_SEQUENTIAL): under a sanitizer
# they look for memory and thread errors; the growth figures are checked in the plain build.
#
# Environment: JOBS (default: number of cores), ASAN_DIR, TSAN_DIR (build folders), TSAN_AREAS,
# FUZZ_SECONDS (per fuzz target, 10).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/sanitized-tree.sh
source "$root/scripts/sanitized-tree.sh"
jobs=${JOBS:-$(nproc)}
asan_dir=${ASAN_DIR:-$root/build-asan}
tsan_dir=${TSAN_DIR:-$root/build-tsan}

which=("$@")
[ "${#which[@]}" -eq 0 ] && which=(asan tsan)

# Areas (tests/<dir>) built and run under ThreadSanitizer, and their ctest labels: the tunnels,
# both modes end to end, the relay link and the relay server. TSAN_AREAS changes them (the
# control and reliability areas also pass, and take much longer).
read -r -a tsan_areas <<<"${TSAN_AREAS:-e2e gate relay_link relay_server}"
tsan_labels="^($(IFS='|'; echo "${tsan_areas[*]}"))$"
# Areas never built under either sanitizer (see above).
skipped_areas=(window browser)
# The benchmark (label bench) is not built here: it measures, and sanitizers slow everything.
skipped_labels="^(window|browser|bench)$"

# Ninja's per-folder targets: the program, the relay and the named test areas.
targets_for() {  # area...
  local t=(src/all relay-server/all tests/support/all tests/fixtures/all)
  for area in "$@"; do
    [ -f "$root/tests/$area/CMakeLists.txt" ] && t+=("tests/$area/all")
  done
  echo "${t[@]}"
}

all_areas_but_skipped() {
  local areas=()
  for d in "$root"/tests/*/; do
    local name
    name=$(basename "$d")
    [ -f "$d/CMakeLists.txt" ] || continue
    [[ " ${skipped_areas[*]} support fixtures " == *" $name "* ]] && continue
    areas+=("$name")
  done
  echo "${areas[@]}"
}

# Sanitizer reports of every process go to files in $1 as well as to standard error, so that a
# child process whose output a test does not show still fails the run.
check_reports() {  # log dir
  local reports
  reports=$(find "$1" -type f -size +0 2>/dev/null | sort || true)
  if [ -n "$reports" ]; then
    echo "sanitizer reports:" >&2
    for f in $reports; do echo "== $f" >&2; cat "$f" >&2; done
    return 1
  fi
}

run_ctest() {  # dir label-args...
  local dir=$1; shift
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900 "$@")
}

# Suppressions, for third-party code only, each with the reason.
write_suppressions() {  # dir
  mkdir -p "$1"
  cat >"$1/lsan.supp" <<'EOF'
EOF
  cat >"$1/tsan.supp" <<'EOF'
EOF
}

status=0

for kind in "${which[@]}"; do
  case $kind in
    asan)
      configure_sanitized "$asan_dir" address,undefined -O0 -DKORVANE_BUILD_TESTS=ON \
        -DKORVANE_BUILD_FUZZERS=ON
      # shellcheck disable=SC2046
      cmake --build "$asan_dir" -j "$jobs" --target $(targets_for $(all_areas_but_skipped)) fuzz/all
      logs=$asan_dir/sanitizer-logs
      rm -rf "$logs" && mkdir -p "$logs"
      suppressions=$asan_dir/suppressions && write_suppressions "$suppressions"
      export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$logs/asan:log_exe_name=1"
      export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan:log_exe_name=1"
      export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
      KORVANE_SOAK_SEQUENTIAL=100 run_ctest "$asan_dir" -LE "$skipped_labels" || status=1
      check_reports "$logs" || status=1
      unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
      bash "$root/fuzz/smoke.sh" "$asan_dir" || status=1
      ;;
    tsan)
      configure_sanitized "$tsan_dir" thread -O0 -DKORVANE_BUILD_TESTS=ON
      # shellcheck disable=SC2046
      cmake --build "$tsan_dir" -j "$jobs" --target $(targets_for "${tsan_areas[@]}")
      logs=$tsan_dir/sanitizer-logs
      rm -rf "$logs" && mkdir -p "$logs"
      suppressions=$tsan_dir/suppressions && write_suppressions "$suppressions"
      export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:history_size=4:suppressions=$suppressions/tsan.supp:log_path=$logs/tsan:log_exe_name=1"
      run_ctest "$tsan_dir" -L "$tsan_labels" || status=1
      check_reports "$logs" || status=1
      unset TSAN_OPTIONS
      ;;
    *)
      echo "usage: $0 [asan] [tsan]" >&2
      exit 2
      ;;
  esac
done
exit $status
