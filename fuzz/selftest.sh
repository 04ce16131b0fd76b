#!/usr/bin/env bash
# Tests the fuzz driver with a target that has planted faults: from a seed
# one byte away from each fault (or from any seed, for the fault only the
# target's own mutator writes), fuzzing must find it, save the input in the
# crash directory (under the name that says why) and die, saying why;
# replaying the crash directory must fail and replaying the corpus must pass.
# The hang and the unbounded growth are caught by the per-input limits, each
# set low for its fault; the saved input differs from the seed. Out-of-range
# limits are refused. A file the target makes at its first input is gone
# however the run ends.
#
#   fuzz/selftest.sh TARGET [CASE...]
#
# CASE is a fault (abort, sanitizer, custom, hang, grow) or "limits"; every
# case by default. Each fault fuzzes for up to 90 s, so the suite runs each
# case as a test of its own.
set -euo pipefail
target=$1
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(abort sanitizer custom hang grow limits)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fault:mutator seed:seed input:saved input's prefix:saved file's prefix:what
# the driver says. The search is the same for a mutator seed every time, and
# its length in inputs varies with the seed by more than ten times: these
# seeds find their fault within a few seconds, so the 90 s of fuzzing leave a
# loaded machine its margin (the abort fault took 10 s with seed 1, and more
# than 30 s in a loaded suite, and the sanitizer fault 12 s at a load of 30).
faults=('abort:11:VYR?:VYR!:crash-:input saved as' 'sanitizer:3:OOX:OOB:crash-:input saved as'
  'custom:1:seed:MADE BY THE TARGET:crash-:input saved as'
  'hang:1:HAN?:HAN:timeout-:the input ran past the per-input time limit of 2 s'
  'grow:1:GRO?:GRO:oom-:the input holds more heap than the per-input cap of 64 MiB')
for case_name in "${cases[@]}"; do
  case "$case_name" in
    abort | sanitizer | custom | hang | grow | limits) ;;
    *) echo "selftest: unknown case $case_name" >&2; exit 2 ;;
  esac
done
for fault in "${faults[@]}"; do
  IFS=: read -r name mutator_seed seed prefix file message <<<"$fault"
  [[ " ${cases[*]} " == *" $name "* ]] || continue
  # Only the hang meets the time limit and only the growth the heap cap; the
  # other faults run under limits they never reach, even on a loaded machine,
  # where a sanitizer's report alone took more than a second.
  case "$name" in
    hang) export VYR_FUZZ_INPUT_SECONDS=2 VYR_FUZZ_INPUT_MIB=1024 ;;
    grow) export VYR_FUZZ_INPUT_SECONDS=60 VYR_FUZZ_INPUT_MIB=64 ;;
    *) export VYR_FUZZ_INPUT_SECONDS=60 VYR_FUZZ_INPUT_MIB=1024 ;;
  esac
  mkdir -p "$work/$name/corpus" "$work/$name/crashes"
  printf '%s' "$seed" >"$work/$name/corpus/seed"
  export VYR_FUZZ_FAULT=$name VYR_FUZZ_MADE=$work/$name/made
  if "$target" fuzz 90 "$work/$name/corpus" "$work/$name/crashes" "$mutator_seed" >"$work/$name/log" 2>&1; then
    echo "$name: fuzzing did not find the planted fault"; exit 1
  fi
  if [[ -e $VYR_FUZZ_MADE ]]; then
    echo "$name: the file the target made is left"; exit 1
  fi
  if ! grep -qF "fuzz: $message" "$work/$name/log"; then
    echo "$name: the driver did not say \"$message\""; cat "$work/$name/log"; exit 1
  fi
  crashes=("$work/$name/crashes"/*)
  if [[ ${#crashes[@]} -ne 1 || ! -f ${crashes[0]} || $(basename "${crashes[0]}") != "$file"* ]]; then
    echo "$name: expected one saved input named $file*"; ls -la "$work/$name/crashes"; exit 1
  fi
  if [[ $(head -c ${#prefix} "${crashes[0]}") != "$prefix" ]] || cmp -s "${crashes[0]}" "$work/$name/corpus/seed"; then
    echo "$name: the saved input does not start with $prefix or is the seed"; exit 1
  fi
  if "$target" replay "$work/$name/crashes" >"$work/$name/replay" 2>&1; then
    echo "$name: replaying the saved input passed"; exit 1
  fi
  if [[ -e $VYR_FUZZ_MADE ]]; then
    echo "$name: the file the target made is left after the replay"; exit 1
  fi
  if [[ $file != crash- ]] && ! grep -qF "fuzz: $message" "$work/$name/replay"; then
    echo "$name: replaying the saved input did not say \"$message\""; exit 1
  fi
  "$target" replay "$work/$name/corpus" >/dev/null
  if [[ -e $VYR_FUZZ_MADE ]]; then
    echo "$name: the file the target made is left after replaying the corpus"; exit 1
  fi
  echo "$name: found, saved and replayed"
done

[[ " ${cases[*]} " == *" limits "* ]] || exit 0
# A limit that is not a whole number from 1 to 2^32 is refused.
unset VYR_FUZZ_FAULT VYR_FUZZ_MADE
mkdir -p "$work/limits/corpus"
printf '%s' 'VYR?' >"$work/limits/corpus/seed"
for setting in VYR_FUZZ_INPUT_SECONDS=0 VYR_FUZZ_INPUT_MIB=4294967297 VYR_FUZZ_INPUT_SECONDS=1s \
  VYR_FUZZ_INPUT_MIB=-1 VYR_FUZZ_INPUT_MIB=; do
  status=0
  env "$setting" "$target" replay "$work/limits/corpus" >"$work/setting" 2>&1 || status=$?
  expected="fuzz: ${setting%%=*} must be a whole number from 1 to 4294967296, not \"${setting#*=}\""
  if [[ $status -ne 2 || $(cat "$work/setting") != "$expected" ]]; then
    echo "$setting: not refused as expected"; cat "$work/setting"; exit 1
  fi
done
VYR_FUZZ_INPUT_SECONDS=4294967296 VYR_FUZZ_INPUT_MIB=4294967296 "$target" replay "$work/limits/corpus" >/dev/null
echo "limits: out-of-range settings refused"
