#!/usr/bin/env bash
# Tests scripts/check-includes on a small project whose library compiles in
# one unity batch with a precompiled header, as the crates do. A table of
# faults, each a change after which the build still passes but one file no
# longer compiles on its own: with all of them made after the clean project
# was recorded as passing, the check must fail naming exactly those files,
# by default (the files changed since they passed and their includers) and
# with --all, and record nothing. The clean project passes; a change checks
# the changed file and its includers only; usage errors are named.
#
#   scripts/tests/check-includes.sh [faults | faults-all | record | choice | rerecord | usage]
#
# faults checks the table of faults after a record, faults-all with --all,
# record the clean project with and without a list, choice the files chosen
# after changes, rerecord a list written again after a change, usage the
# usage errors; all by default, which the suite runs as six tests.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | faults | faults-all | record | choice | rerecord | usage) ;;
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
add_library(fixture STATIC a.cpp b.cpp c.cpp d.cpp e.cpp f.cpp)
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
cat >"$project/include/fixture/sizes.hpp" <<'EOF'
#pragma once
int smallest();
int entries();
EOF
cat >"$project/f.cpp" <<'EOF'
#include "fixture/sizes.hpp"
int total() { return smallest() + entries(); }
EOF
git -C "$project" init -q -b main
git -C "$project" add -A
git -C "$project" -c user.name=t -c user.email=t@t commit -q -m clean
cmake -S "$project" -B "$build" -G Ninja >/dev/null

# Each fault: the files that must fail, and the change. The last two leave
# the header they change whole, and fail a file that includes it and is not
# changed itself: one takes list.hpp from d.cpp, the other moves a
# declaration f.cpp uses into a new header that a.cpp, before f.cpp in the
# batch, includes.
faults=(
  "b.cpp|sed -i '/set.hpp/d' b.cpp"
  "c.cpp|sed -i '/map.hpp/d' c.cpp"
  "include/fixture/names.hpp e.cpp|sed -i '/text.hpp/d' include/fixture/names.hpp"
  "d.cpp|sed -i '/list.hpp/d; s/const List& values/int values/' include/fixture/values.hpp"
  "f.cpp|sed -i '/entries/d' include/fixture/sizes.hpp && printf '#pragma once\\nint entries();\\n' >include/fixture/extra.hpp && sed -i '1i #include \"fixture/extra.hpp\"' a.cpp"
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
# expect_summary NAME LINE: the check printed LINE, whole, after "check-includes: ".
expect_summary() {
  grep -qxF "check-includes: $2" "$work/out" || { echo "$1: no line \"check-includes: $2\""; cat "$work/out"; failures=$((failures + 1)); }
}
# The summaries of a check that passed: every file, the files changed since
# they passed and their includers, or none of them.
every() { echo "$1 of $1 source files and $2 of $2 headers checked, every one the build compiles: all compile on their own"; }
changed() {
  echo "$1 of 6 source files and $2 of 7 headers checked, those changed since they last passed and those that include them (--all checks every file): all compile on their own"
}

manifest=$project/.ci/includes-checked
unchanged="none of the 6 source files and 7 headers changed since they last passed ($manifest): none checked (--all checks every file)"
# part NAME: whether the part NAME runs.
part() { [ "$part" = all ] || [ "$part" = "$1" ]; }

if part record; then
  # With no list of files that passed, every file is checked, and without
  # --record none is written.
  run "no list" ""
  expect_summary "no list" "no list of files that passed in $manifest; checking every file"
  expect_summary "no list" "$(every 6 7)"
  [ ! -e "$manifest" ] || { echo "a check without --record wrote $manifest"; failures=$((failures + 1)); }
  run "the clean project recorded" "" --record
  expect_summary "the clean project recorded" "recorded 13 files in $manifest"
  run "nothing changed" ""
  expect_summary "nothing changed" "$unchanged"
  # --all checks every file whatever the list says.
  run "every file, nothing changed" "" --all
  expect_summary "every file, nothing changed" "$(every 6 7)"
fi

if part choice; then
  [ -e "$manifest" ] || run "the clean project recorded" "" --record
  # A changed source file is checked alone; a changed header with every file
  # that includes it, directly or through another header (text.hpp: a.cpp,
  # names.hpp, and e.cpp through names.hpp); the others are not.
  echo "// a comment" >>"$project/b.cpp"
  echo "// a comment" >>"$project/include/fixture/text.hpp"
  run "a changed source and a changed header" ""
  expect_summary "a changed source and a changed header" "$(changed 3 2)"
fi

if part rerecord; then
  run "the project recorded" "" --record
  # Recorded again, a change that passed counts as checked.
  echo "// another comment" >>"$project/c.cpp"
  run "a change recorded" "" --record
  expect_summary "a change recorded" "$(changed 1 0)"
  run "nothing changed since the record" ""
  expect_summary "nothing changed since the record" "$unchanged"
fi

if part usage; then
  # Usage errors name the problem and exit 2.
  usage() {
    local want=$1 status=0
    shift
    "$check" "$@" >"$work/out" 2>&1 || status=$?
    if [ "$status" != 2 ] || [ "$(cat "$work/out")" != "check-includes: $want" ]; then
      echo "check-includes $*: exit $status"; cat "$work/out"; failures=$((failures + 1))
    fi
  }
  usage "unknown argument --bogus" --bogus
  usage "unknown argument --since" --since HEAD "$build"
  usage "one build directory only, and $build is a second" "$build" "$build"
  usage "no build directory $work/none" "$work/none"
fi

# Makes every fault; `expected` names the files that must fail.
expected=""
make_faults() {
  for fault in "${faults[@]}"; do
    IFS='|' read -r files change <<<"$fault"
    (cd "$project" && eval "$change")
    expected="$expected $files"
  done
}

if part faults; then
  # The clean project passes and is recorded; then the faults fail the
  # check, which is asked to record and must not.
  run "the clean project recorded" "" --record
  recorded=$(cat "$manifest")
  make_faults
  run "the faults, changed since they passed" "$expected" --record
  [ "$(cat "$manifest")" = "$recorded" ] || { echo "a failing check changed $manifest"; failures=$((failures + 1)); }
fi

if part faults-all; then
  [ -n "$expected" ] || make_faults
  run "the faults, every file" "$expected" --all
fi

[ "$failures" = 0 ]
