#!/usr/bin/env bash
# Tests the command line of scripts/fuzz: each usage error says what is
# wrong and exits with status 2 before anything is installed or built. The
# accepted forms are shown by the run getting past the checks to its first
# step, scripts/bootstrap, which a stand-in replaces here.
set -euo pipefail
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
# Accepted: every target, whole and fractional seconds, decimal and
# hexadecimal seeds.
for target in $targets; do
  check 7 "bootstrap reached" "$target" 1
done
for arguments in "package 0.5" "package .5" "package 600 0" "package 600 12" "package 600 0x1F"; do
  # shellcheck disable=SC2086
  check 7 "bootstrap reached" $arguments
done

[ "$failures" = 0 ] || exit 1
echo "fuzz: every usage error refused before the build"
