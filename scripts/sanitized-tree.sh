# Sourced by the sanitizer and fuzzing scripts: configures a clang build tree with sanitizers.
#
#   configure_sanitized DIR SANITIZERS OPT [CMAKE-ARG...]
#
# SANITIZERS: "address,undefined" or "thread"; OPT: the optimisation level (-O0 compiles the
# Asio/Beast code several times faster; -O1 runs faster). Built with clang (a second compiler
# finds other problems, and libFuzzer needs it) and without the desktop window.
#
# clang 14 cannot emit UBSan's function-type check for coroutines ("Cannot represent a
# difference across sections"), so "undefined" is spelled out as its checks without that one
# (object-size has no effect without optimisation and is left out there).
sanitizer_list() {  # SANITIZERS OPT
  local undefined=alignment,bool,builtin,bounds,enum,float-cast-overflow,integer-divide-by-zero
  undefined+=,nonnull-attribute,null,pointer-overflow,return,returns-nonnull-attribute
  undefined+=,shift,signed-integer-overflow,unreachable,vla-bound,vptr
  [ "$2" = -O0 ] || undefined+=,object-size
  echo "${1//undefined/$undefined}"
}

configure_sanitized() {  # DIR SANITIZERS OPT [CMAKE-ARG...]
  local dir=$1 sanitizers=$2 opt=$3
  shift 3
  CC=clang CXX=clang++ cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="$opt -gline-tables-only" \
    -DCMAKE_CXX_FLAGS="$opt -gline-tables-only" \
    -DKORVANE_SANITIZE="$(sanitizer_list "$sanitizers" "$opt")" \
    -DKORVANE_BUILD_WINDOW=OFF "$@" >/dev/null
}

# Builds the fuzz targets in DIR and prints the folder that holds them. DIR gets a tree of its
# own (-O1, no tests) unless it already is one with the fuzz targets, like the sanitizer
# script's asan tree.
build_fuzzers() {  # DIR
  if ! grep -qs '^KORVANE_BUILD_FUZZERS:BOOL=ON' "$1/CMakeCache.txt"; then
    configure_sanitized "$1" address,undefined -O1 -DKORVANE_BUILD_TESTS=OFF \
      -DKORVANE_BUILD_FUZZERS=ON
  fi
  cmake --build "$1" -j "${JOBS:-$(nproc)}" --target fuzz/all >&2
  (cd "$1/fuzz" && pwd)
}
