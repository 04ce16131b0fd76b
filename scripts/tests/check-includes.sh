#!/usr/bin/env bash
# Tests scripts/check-includes on a small project whose library compiles in
# one unity batch with a precompiled header, as the crates do. A table of
# faults, each a change after which the build still passes but one file no
# longer compiles on its own: with all of them made, the check must fail
# naming exactly those files, by default (the changes since the main line),
# with --since and with --all; the clean project and an unrelated change
# pass.
#
#   scripts/tests/check-includes.sh [faults | changes]
#
# faults checks the table of faults, changes the clean project, an unrelated
# change and the usage errors; both by default, which the suite runs as two
# tests.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | faults | changes) ;;
  *) echo "check-includes.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
check=$PWD/scripts/check-includes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
project=$work/project
build=$work/build
mkdir -p "$project/include/fixture"

# Headers of one type each. In batch order, a.cpp brings set.hpp, text.hpp
# and list.hpp to the files after it, and the precompiled header brings
# map.hpp to every file.
for type in Set Map Text List; do
  printf '#pragma once\nstruct %s {\n  int size() const { return 1; }\n};\n' "$type" \
    >"$project/include/fixture/$(echo "$type" | tr 'A-Z' 'a-z').hpp"
done
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(fixture CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_library(fixture STATIC a.cpp b.cpp c.cpp d.cpp e.cpp)
target_include_directories(fixture PUBLIC include)
set_target_properties(fixture PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
target_precompile_headers(fixture PRIVATE include/fixture/map.hpp)
EOF
cat >"$project/include/fixture/names.hpp" <<'EOF'
#pragma once
#include "fixture/text.hpp"
Text name();
EOF
cat >"$project/include/fixture/values.hpp" <<'EOF'
#pragma once
#include "fixture/list.hpp"
int sum(const List& values);
EOF
cat >"$project/a.cpp" <<'EOF'
#include "fixture/text.hpp"
#include "fixture/list.hpp"
#include "fixture/names.hpp"
#include "fixture/set.hpp"
Text name() { return {}; }
int distinct() { return Set{}.size() + List{}.size(); }
EOF
cat >"$project/b.cpp" <<'EOF'
#include "fixture/set.hpp"
int smallest() { return Set{}.size(); }
EOF
cat >"$project/c.cpp" <<'EOF'
#include "fixture/map.hpp"
int entries() { return Map{}.size(); }
EOF
cat >"$project/d.cpp" <<'EOF'
#include "fixture/values.hpp"
int sum(const List& values) { return values.size(); }
EOF
cat >"$project/e.cpp" <<'EOF'
#include "fixture/names.hpp"
int length() { return name().size(); }
EOF
git -C "$project" init -q -b main
git -C "$project" add -A
git -C "$project" -c user.name=t -c user.email=t@t commit -q -m clean
cmake -S "$project" -B "$build" -G Ninja >/dev/null

# Each fault: the files that must fail, and the change. The last one leaves
# the header it changes whole but takes list.hpp from d.cpp, which includes
# it and is not changed itself.
faults=(
  "b.cpp|sed -i '/set.hpp/d' b.cpp"
  "c.cpp|sed -i '/map.hpp/d' c.cpp"
  "include/fixture/names.hpp e.cpp|sed -i '/text.hpp/d' include/fixture/names.hpp"
  "d.cpp|sed -i '/list.hpp/d; s/const List& values/int values/' include/fixture/values.hpp"
)

failures=0
# run NAME EXPECTED-FAILING-FILES CHECK-ARGUMENTS...: builds the project as
# it stands (the build must pass) and runs the check, which must fail
# naming exactly EXPECTED-FAILING-FILES (space-separated), or pass when
# there are none.
run() {
  local name=$1 want=$2 status=0 named
  shift 2
  if ! cmake --build "$build" >"$work/build.log" 2>&1; then
    echo "$name: the project does not build"; cat "$work/build.log"
    failures=$((failures + 1))
    return
  fi
  VYR_JOBS=4 "$check" "$@" "$build" >"$work/out" 2>&1 || status=$?
  named=$(sed -n 's|^FAILED: check-includes/\(.*\)\.ok *$|\1|p' "$work/out" | sort | tr '\n' ' ')
  # shellcheck disable=SC2086 # the names are words
  want=$(for f in $want; do echo "$f"; done | sort | tr '\n' ' ')
  if [ "$named" != "$want" ] || [ "$status" != "$([ -n "$want" ] && echo 1 || echo 0)" ]; then
    echo "$name: exit $status, failed: ${named:-none} (expected: ${want:-none})"; cat "$work/out"
    failures=$((failures + 1))
  fi
}
expect_summary() {
  grep -qF "$2" "$work/out" || { echo "$1: no summary \"$2\""; cat "$work/out"; failures=$((failures + 1)); }
}

if [ "$part" != faults ]; then
  run "the clean project, every file" "" --all
  expect_summary "the clean project" "5 of 5 source files and 6 of 6 headers compile on their own"
fi

if [ "$part" != changes ]; then
  expected=""
  for fault in "${faults[@]}"; do
    IFS='|' read -r files change <<<"$fault"
    (cd "$project" && eval "$change")
    expected="$expected $files"
  done
  # Every failing file, whichever way the files to check are chosen. Made
  # on a branch of its own and committed, the faults are what changed since
  # it left main; --since takes the revision given.
  git -C "$project" checkout -q -b topic
  git -C "$project" -c user.name=t -c user.email=t@t commit -q -am faults
  run "the faults, committed on a branch" "$expected"
  run "the faults, since main" "$expected" --since main
  run "the faults, every file" "$expected" --all
  run "the faults, nothing changed since HEAD" "" --since HEAD
fi

if [ "$part" != faults ]; then
  # An unrelated change checks only the file it changes.
  git -C "$project" checkout -q main
  echo "// a comment" >>"$project/a.cpp"
  run "an unrelated change" "" --since HEAD
  expect_summary "an unrelated change" "1 of 5 source files and 0 of 6 headers compile on their own"

  # Usage errors name the problem and exit 2.
  usage() {
    local want=$1 status=0
    shift
    "$check" "$@" >"$work/out" 2>&1 || status=$?
    if [ "$status" != 2 ] || [ "$(cat "$work/out")" != "check-includes: $want" ]; then
      echo "check-includes $*: exit $status"; cat "$work/out"; failures=$((failures + 1))
    fi
  }
  usage "--since needs a revision" --since
  usage "--all and --since exclude each other" --all --since HEAD "$build"
  usage "unknown argument --bogus" --bogus
  usage "no build directory $work/none" "$work/none"
fi

[ "$failures" = 0 ]
