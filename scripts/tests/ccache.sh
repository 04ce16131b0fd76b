#!/usr/bin/env bash
# Tests that a second clone reuses the objects ccache cached for a first one.
# The scripts that build (test, run, tsan, fuzz) hand their build the ccache
# settings that make objects shareable, keeping any the caller set: each runs
# as a copy up to its first step, a stand-in bootstrap that records them. And
# two copies of a small project built with cmake/crate.cmake's unity batches,
# as the crates are, with and without debug information: every compile of the
# second copy is a cache hit, none of its objects names the first copy, and
# its debug information leads from its build directory to its sources.
#
#   scripts/tests/ccache.sh [settings | clones | clones-release | clones-debug]
#
# settings checks the scripts, clones the two copies built both ways,
# clones-release and clones-debug one way each; everything by default. The
# suite runs settings and each way of the clones as a test of its own: four
# configurations and builds took a quarter of a script test's limit on a
# busy machine.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | settings | clones) types="Release RelWithDebInfo" ;;
  clones-release) types=Release ;;
  clones-debug) types=RelWithDebInfo ;;
  *) echo "ccache.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
# The cache measured here is the test's own: no setting of the caller's
# (CCACHE_DISABLE, CCACHE_READONLY, CCACHE_RECACHE, another CCACHE_DIR, ...)
# may change what it counts: the caller's variables go, and the builds name
# the cache's own directory and configuration file (below).
while IFS= read -r variable; do
  case "$variable" in CCACHE_*) unset "$variable" ;; esac
done < <(compgen -e)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
failures=0

if [ "$part" = all ] || [ "$part" = settings ]; then
  mkdir -p "$work/repo/scripts" "$work/repo/fuzz"
  cp scripts/test scripts/run scripts/tsan scripts/fuzz "$work/repo/scripts/"
  cp -r scripts/lib "$work/repo/scripts/lib"
  cp fuzz/CMakeLists.txt "$work/repo/fuzz/CMakeLists.txt"
  printf '#!/bin/sh\necho "$CCACHE_BASEDIR|$CCACHE_SLOPPINESS" >"%s/settings"\nexit 7\n' "$work" \
    >"$work/repo/scripts/bootstrap"
  chmod +x "$work/repo/scripts/bootstrap"
  export VYR_BUILD_DIR=$work/build
  # Each line: the script and its arguments. Unset, the base directory is the
  # clone and the sloppiness keeps precompiled headers cacheable; set, the
  # caller's values stand.
  while read -r script arguments; do
    read -r -a words <<<"$arguments"
    for preset in no yes; do
      rm -f "$work/settings"
      if [ "$preset" = yes ]; then
        want="/elsewhere|time_macros"
        env CCACHE_BASEDIR=/elsewhere CCACHE_SLOPPINESS=time_macros "$work/repo/scripts/$script" "${words[@]}" \
          >/dev/null 2>&1 </dev/null || true
      else
        want="$work/repo|pch_defines,time_macros"
        env -u CCACHE_BASEDIR -u CCACHE_SLOPPINESS "$work/repo/scripts/$script" "${words[@]}" \
          >/dev/null 2>&1 </dev/null || true
      fi
      got=$(cat "$work/settings" 2>/dev/null || echo "bootstrap not reached")
      if [ "$got" != "$want" ]; then
        echo "$script $arguments (settings set by the caller: $preset): ccache settings \"$got\", expected \"$want\""
        failures=$((failures + 1))
      fi
    done
  done <<'SCRIPTS'
test
run
tsan
fuzz package 1
SCRIPTS
fi

if [ "$part" != settings ]; then
  # Two source files per batch, one naming its own path through __FILE__ as
  # googletest's assertions do, in a library and a test executable batched
  # as the crates' are, with a precompiled header.
  project=$work/a
  mkdir -p "$project/cmake" "$project/include"
  cp cmake/crate.cmake "$project/cmake/crate.cmake"
  cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(fixture CXX)
include(cmake/crate.cmake)
add_library(fixture STATIC a.cpp b.cpp)
vyr_unity(fixture)
target_include_directories(fixture PUBLIC include)
target_precompile_headers(fixture PRIVATE <string>)
add_executable(fixture_tests a_test.cpp b_test.cpp)
target_link_libraries(fixture_tests PRIVATE fixture)
vyr_unity_tests(fixture_tests ${CMAKE_CURRENT_SOURCE_DIR} "")
EOF
  printf '#pragma once\n#include <string>\nstd::string a_file();\nint b();\n' >"$project/include/fixture.hpp"
  printf '#include "fixture.hpp"\nstd::string a_file() { return __FILE__; }\n' >"$project/a.cpp"
  printf '#include "fixture.hpp"\nint b() { return 2; }\n' >"$project/b.cpp"
  printf '#include "fixture.hpp"\nstd::string a_test_file() { return __FILE__ + a_file(); }\n' >"$project/a_test.cpp"
  printf '#include "fixture.hpp"\nint main() { return b() == 2 ? 0 : 1; }\n' >"$project/b_test.cpp"
  cp -r "$project" "$work/b"
  : >"$work/ccache.conf"
  # The shared cache: its directory, and its configuration file, read in
  # place of the user's and the system's.
  cache=(CCACHE_DIR="$work/ccache" CCACHE_CONFIGPATH="$work/ccache.conf")
  ccache_here() { env "${cache[@]}" ccache "$@"; }

  # build COPY BUILD-TYPE: configures and builds COPY with the shared cache.
  build() {
    local copy=$1 type=$2
    rm -rf "${copy:?}/build"
    env "${cache[@]}" CCACHE_BASEDIR="$copy" CCACHE_SLOPPINESS=pch_defines,time_macros \
      sh -c 'cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_BUILD_TYPE="$2" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache &&
        cmake --build "$1/build"' build "$copy" "$type" >"$work/build.log" 2>&1 || {
      echo "$copy ($type): the build failed"; cat "$work/build.log"; return 1
    }
  }
  # stat NAME: a counter of the shared cache.
  stat() { ccache_here --print-stats | awk -v name="$1" '$1 == name { print $2 }'; }

  # Release compiles without debug information; RelWithDebInfo with it, as
  # the sanitized builds do, and debug information records the directories.
  for type in $types; do
    ccache_here --clear >/dev/null
    build "$work/a" "$type" || { failures=$((failures + 1)); continue; }
    ccache_here --zero-stats >/dev/null
    build "$work/b" "$type" || { failures=$((failures + 1)); continue; }
    hits=$(($(stat direct_cache_hit) + $(stat preprocessed_cache_hit)))
    misses=$(stat cache_miss)
    # The precompiled header, a batch of the library and one of the tests.
    if [ "$hits" != 3 ] || [ "$misses" != 0 ]; then
      echo "the second copy ($type): $hits hits and $misses misses, expected 3 hits and no miss"
      failures=$((failures + 1))
    fi
    named=$(grep -rl --include='*.o' --include='*.gch' -F "$work/a" "$work/b/build" || true)
    if [ -n "$named" ]; then
      echo "the second copy ($type): objects naming the first copy: $named"
      failures=$((failures + 1))
    fi
    [ "$type" = RelWithDebInfo ] || continue
    # The debug information of a function of each batch leads from the build
    # directory to its source file.
    for symbol in _Z1bv main; do
      address=$(nm "$work/b/build/fixture_tests" | awk -v symbol="$symbol" '$3 == symbol { print $1 }')
      line=$(cd "$work/b/build" && addr2line -e fixture_tests "0x$address")
      if ! (cd "$work/b/build" && [ -f "${line%:*}" ]); then
        echo "the second copy: the debug information of $symbol names $line, no file from the build directory"
        failures=$((failures + 1))
      fi
    done
  done
fi

[ "$failures" = 0 ]
