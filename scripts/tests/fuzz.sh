#!/usr/bin/env bash
# Tests the command line of scripts/fuzz: each usage error says what is
# wrong and exits with status 2 before anything is installed or built. The
# accepted forms are shown by the run getting past the checks to its first
# step, scripts/bootstrap, which a stand-in replaces here.
#
#   scripts/tests/fuzz.sh [usage | accepted | targets]
#
# usage checks the usage errors, accepted the accepted forms, targets a
# target found among many and many runs at once; all by default, which the
# suite runs as three tests.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | usage | accepted | targets) ;;
  *) echo "fuzz.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the repository's scripts and the fuzz target list, with a
# bootstrap that records its call and stops the run.
mkdir -p "$work/repo/scripts" "$work/repo/fuzz"
cp scripts/fuzz "$work/repo/scripts/fuzz"
cp fuzz/CMakeLists.txt "$work/repo/fuzz/CMakeLists.txt"
printf '#!/bin/sh\necho "bootstrap reached" >&2\nexit 7\n' >"$work/repo/scripts/bootstrap"
chmod +x "$work/repo/scripts/bootstrap"

usage="usage: scripts/fuzz TARGET SECONDS [SEED]"
targets="package elf_object elf_inspect elf_link config_image tile_mapping bootloader env_file reference_fixture profile_output"
failures=0
# check STATUS EXPECTED-STDERR ARGUMENTS...
check() {
  local want_status=$1 want_err=$2 status=0
  shift 2
  "$work/repo/scripts/fuzz" "$@" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != "$want_status" ] || [ "$(cat "$work/err")" != "$want_err" ] || [ -s "$work/out" ]; then
    echo "fuzz $*: exit $status (expected $want_status)"
    echo "--- stderr"; cat "$work/err"; echo "--- expected"; printf '%s\n' "$want_err"
    failures=$((failures + 1))
  fi
}

if [ "$part" = all ] || [ "$part" = usage ]; then
  check 2 "$usage"
  check 2 "$usage" package
  check 2 "fuzz: unexpected argument 2
$usage" package 10 1 2
  check 2 "fuzz: unknown TARGET \"selftest\"; the targets are: $targets
$usage" selftest 10
  check 2 "fuzz: unknown TARGET \"Package\"; the targets are: $targets
$usage" Package 10
  for seconds in 0 0.0 .0 -1 abc 1e3 ""; do
    check 2 "fuzz: SECONDS needs a positive number of seconds, not \"$seconds\"
$usage" package "$seconds"
  done
  for seed in 010 -1 x 0x 1.5 ""; do
    check 2 "fuzz: SEED needs a whole number (decimal, or hexadecimal after 0x), not \"$seed\"
$usage" package 10 "$seed"
  done
fi

if [ "$part" = all ] || [ "$part" = accepted ]; then
  # Accepted: every target, whole and fractional seconds, decimal and
  # hexadecimal seeds.
  for target in $targets; do
    check 7 "bootstrap reached" "$target" 1
  done
  for arguments in "package 0.5" "package .5" "package 600 0" "package 600 12" "package 600 0x1F"; do
    # shellcheck disable=SC2086
    check 7 "bootstrap reached" $arguments
  done
fi

if [ "$part" = all ] || [ "$part" = targets ]; then
  # A valid target is accepted however the check of its name is scheduled.
  # Checked by a pipe into grep -q, it was refused whenever grep left at the
  # match before the writer had written every name: always with a list longer
  # than a pipe holds and the target near its top, at random under load with
  # the real list.
  mkdir -p "$work/long/scripts" "$work/long/fuzz"
  cp "$work/repo/scripts/fuzz" "$work/repo/scripts/bootstrap" "$work/long/scripts/"
  {
    echo 'set(VYR_FUZZ_TARGETS tile_mapping'
    seq -f '  reader_%g' 20000
    echo ')'
  } >"$work/long/fuzz/CMakeLists.txt"
  for target in tile_mapping reader_1 reader_20000; do
    status=0
    "$work/long/scripts/fuzz" "$target" 1 >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" != 7 ] || [ "$(cat "$work/err")" != "bootstrap reached" ]; then
      echo "fuzz $target 1 among 20,001 targets: exit $status (expected 7)"
      echo "--- stderr"; tail -c 300 "$work/err"
      failures=$((failures + 1))
    fi
  done
  # Many runs at once with the real list, every one accepted.
  runs=50
  mkdir "$work/many"
  pids=()
  for i in $(seq "$runs"); do
    "$work/repo/scripts/fuzz" tile_mapping 1 >"$work/many/out-$i" 2>"$work/many/err-$i" &
    pids+=("$!")
  done
  refused=0
  for i in $(seq "$runs"); do
    status=0
    wait "${pids[$((i - 1))]}" || status=$?
    if [ "$status" != 7 ] || [ "$(cat "$work/many/err-$i")" != "bootstrap reached" ] || [ -s "$work/many/out-$i" ]; then
      [ "$refused" != 0 ] || { echo "--- run $i: exit $status; stderr:"; cat "$work/many/err-$i"; }
      refused=$((refused + 1))
    fi
  done
  if [ "$refused" != 0 ]; then
    echo "fuzz tile_mapping 1: $refused of $runs runs at once not accepted"
    failures=$((failures + 1))
  fi

fi
[ "$failures" = 0 ] || exit 1
echo "fuzz: every usage error refused before the build, every valid target accepted"
