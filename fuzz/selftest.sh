#!/usr/bin/env bash
# Tests the fuzz driver with a target that has planted faults: from a seed
# one byte away from each fault (or from any seed, for the fault only the
# target's own mutator writes), fuzzing must find it, save the input in the
# crash directory and die; replaying the crash directory must fail and
# replaying the corpus must pass.
set -euo pipefail
target=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for fault in abort:VYR?:VYR! sanitizer:OOX:OOB 'custom:seed:MADE BY THE TARGET'; do
  IFS=: read -r name seed prefix <<<"$fault"
  mkdir -p "$work/$name/corpus" "$work/$name/crashes"
  printf '%s' "$seed" >"$work/$name/corpus/seed"
  export VYR_FUZZ_FAULT=$name
  if "$target" fuzz 30 "$work/$name/corpus" "$work/$name/crashes" 1 >"$work/$name/log" 2>&1; then
    echo "$name: fuzzing did not find the planted fault"; exit 1
  fi
  crashes=("$work/$name/crashes"/crash-*)
  if [[ ${#crashes[@]} -ne 1 || ! -f ${crashes[0]} ]]; then
    echo "$name: expected one saved crash"; ls -la "$work/$name/crashes"; exit 1
  fi
  if [[ $(head -c ${#prefix} "${crashes[0]}") != "$prefix" ]]; then
    echo "$name: the saved input does not start with $prefix"; exit 1
  fi
  if "$target" replay "$work/$name/crashes" >/dev/null 2>&1; then
    echo "$name: replaying the saved crash passed"; exit 1
  fi
  "$target" replay "$work/$name/corpus" >/dev/null
  echo "$name: found, saved and replayed"
done
