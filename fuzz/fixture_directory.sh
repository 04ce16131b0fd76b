#!/usr/bin/env bash
# Tests that the reference fixture target leaves nothing of the directory it
# lays its files out in, however its process ends: at the end of a replay, at
# an input past the heap cap, on a crash, and on each signal that ends it;
# a signal its caller ignores stays ignored.
#
#   fuzz/fixture_directory.sh TARGET CORPUS
#
# Each run replays a seed of CORPUS and then an input it reads from a FIFO:
# once the FIFO is open the seed has run and the directory exists; the run
# then ends as its case says. The runs get a TMPDIR of their own, which must
# be empty after each, and the directory is in /dev/shm where there is one.
set -euo pipefail
ulimit -c 0  # the signals' cores would be left behind
target=$1
corpus=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
export TMPDIR=$work/tmp
# The replay takes its inputs in the order of their paths: the seed first.
seeds=("$corpus"/*)
cp "${seeds[0]}" "$work/a-seed"
mkfifo "$work/b-input"
shopt -s nullglob

# The directories named after process $1.
made_by() {
  if [[ -d /dev/shm ]]; then
    echo /dev/shm/vyr-fuzz-fixture-"$1"-*
  else
    echo "$TMPDIR"/vyr-fuzz-fixture-"$1"-*
  fi
}

# case:status:what the run says:how the run ends once its input is open.
# Every signal but the ignored one is delivered at its default, whatever the
# caller ignores, and ends the run with 128 + its number.
cases=('end:0:replayed 2 inputs:close' 'heap:1:the input holds more heap than the per-input cap of 1 MiB:big'
  'abort:134::ABRT' 'segv:139::SEGV' 'term:143::TERM' 'int:130::INT' 'hup:129::HUP' 'pipe:141::PIPE'
  'ignored:0:replayed 2 inputs:ignored TERM')
failed=0
for case_line in "${cases[@]}"; do
  IFS=: read -r name want_status message ending <<<"$case_line"
  signals=--default-signal
  [[ $ending != ignored* ]] || signals=--ignore-signal=TERM
  VYR_FUZZ_INPUT_MIB=1 env "$signals" "$target" replay "$work/a-seed" "$work/b-input" >"$work/$name.log" 2>&1 &
  pid=$!
  # Blocks until the run opens its second input.
  exec 3>"$work/b-input"
  # shellcheck disable=SC2207
  during=($(made_by "$pid"))
  laid_out=no
  [[ ${#during[@]} -ne 1 || ! -f ${during[0]}/manifest.json ]] || laid_out=yes
  case "$ending" in
    close) ;;
    big) head -c $((2 << 20)) /dev/zero >&3 ;;
    ignored*) kill -TERM "$pid" ;;
    *) kill -"$ending" "$pid" ;;
  esac
  exec 3>&-
  status=0
  wait "$pid" || status=$?
  # shellcheck disable=SC2207
  after=($(made_by "$pid"))
  left=$(find "$TMPDIR" -mindepth 1)
  if [[ $laid_out != yes ]]; then
    echo "$name: while it ran, expected one directory holding manifest.json, found: ${during[*]-none}"
    failed=1
  elif [[ $status != "$want_status" ]] || { [[ -n $message ]] && ! grep -qF "$message" "$work/$name.log"; }; then
    echo "$name: expected status $want_status${message:+ and \"$message\"}, got $status:"
    cat "$work/$name.log"
    failed=1
  elif [[ ${#after[@]} -ne 0 || -n $left ]]; then
    echo "$name: left behind: ${after[*]} $left"
    failed=1
  else
    echo "$name: nothing left"
  fi
  rm -rf "${after[@]}" "$TMPDIR"/*
done
exit "$failed"
