#!/usr/bin/env bash
# Tests the command lines of the scripts that take no arguments (test,
# fuzz-seeds, check-viewers) or hand them on to a program they build (bench
# to Google Benchmark, tsan to googletest): a wrong argument is named and
# refused with status 2 before anything is installed, built, looked up or
# removed, and an accepted command line reaches its first step. The scripts
# run as copies, with a bootstrap and stand-ins for cmake, ctest and Chromium
# that record their call and stop the run, or, for a command line that must
# be refused, succeed so that a script acting on it would go on (fuzz-seeds
# to remove the seeds).
#
#   scripts/tests/arguments.sh [none | bench | tsan]
#
# none checks the scripts that take no arguments, bench and tsan those
# scripts; all by default, which the suite runs as three tests.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | none | bench | tsan) ;;
  *) echo "arguments.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/repo/scripts" "$work/bin"
export VYR_BUILD_DIR=$work/build VYR_TSAN_BUILD_DIR=$work/build-tsan VYR_ASAN_BUILD_DIR=$work/build-asan
for script in test fuzz-seeds check-viewers bench tsan; do
  cp "scripts/$script" "$work/repo/scripts/$script"
done
cp -r scripts/lib "$work/repo/scripts/lib"
for stand_in in repo/scripts/bootstrap bin/cmake bin/ctest bin/chromium; do
  program=${stand_in##*/}
  printf '#!/bin/sh\necho %s >>"%s/calls"\necho "%s reached" >&2\nexit "${FAKE_STATUS:-7}"\n' \
    "$program" "$work" "$program" >"$work/$stand_in"
done
chmod +x "$work/repo/scripts"/* "$work/bin"/*
# Seeds and a found input that fuzz-seeds would replace or keep.
mkdir -p "$work/repo/fuzz/corpus/package"
for file in seed-0 seed-1 cov-0; do
  printf '%s\n' "$file" >"$work/repo/fuzz/corpus/package/$file"
done

# Every directory of the copy, and every file with its size and modification
# time.
tree() {
  find "$work/repo" \( -type d -printf '%p %y\n' \) -o -printf '%p %y %s %T@\n' | sort
}

failures=0
# check SCRIPT STATUS EXPECTED-STDERR EXPECTED-CALLS ARGUMENTS...: runs the
# copy of SCRIPT; the stand-ins it reached are EXPECTED-CALLS, one per line.
# No file of the copy changes either way.
check() {
  local script=$1 want_status=$2 want_err=$3 want_calls=$4 status=0 before calls fake_status=7
  shift 4
  [ "$want_status" != 2 ] || fake_status=0
  rm -f "$work/calls"
  before=$(tree)
  FAKE_STATUS=$fake_status PATH="$work/bin:$PATH" "$work/repo/scripts/$script" "$@" </dev/null \
    >"$work/out" 2>"$work/err" || status=$?
  calls=$(cat "$work/calls" 2>/dev/null || true)
  if [ "$status" != "$want_status" ] || [ "$(cat "$work/err")" != "$want_err" ] || [ -s "$work/out" ] ||
    [ "$calls" != "$want_calls" ] || [ "$(tree)" != "$before" ]; then
    echo "$script $*: exit $status (expected $want_status), reached: ${calls:-nothing} (expected ${want_calls:-nothing})"
    echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; echo "--- expected"
    printf '%s\n' "$want_err"
    diff <(printf '%s\n' "$before") <(tree) || true
    failures=$((failures + 1))
  fi
}

# The scripts that take no arguments: one argument, whatever it is, is
# refused; none reaches the first step.
[ "$part" != all ] && [ "$part" != none ] || for script in test fuzz-seeds check-viewers; do
  case "$script" in
    test) name=scripts/test first=bootstrap ;;
    fuzz-seeds) name=fuzz-seeds first=cmake ;;
    check-viewers) name=check-viewers first=cmake ;;
  esac
  for argument in --bogus -h --help x ""; do
    check "$script" 2 "$name: unknown argument $argument" "" "$argument"
  done
  check "$script" 2 "$name: unknown argument --bogus" "" --bogus x
  check "$script" 7 "$first reached" "$first"
done

# bench hands Google Benchmark its options and tsan googletest's, each with
# its value after "="; anything else is refused, also after an accepted
# option. Each line: script, the argument refused (or "-" when the command
# line is accepted), the arguments.
if [ "$part" != none ]; then
  bench_err="Google Benchmark's options are --benchmark_*, --v=N and --help"
  tsan_err="the test binaries take googletest's options, --gtest_*"
  while read -r script unknown arguments; do
    [ "$part" = all ] || [ "$part" = "$script" ] || continue
    read -r -a words <<<"$arguments"
    if [ "$unknown" = - ]; then
      check "$script" 7 "bootstrap reached" bootstrap "${words[@]}"
    else
      err_var=${script}_err
      check "$script" 2 "$script: unknown argument $unknown; ${!err_var}" "" "${words[@]}"
    fi
  done <<'CASES'
bench --bogus --bogus
bench x x
bench -benchmark_filter=Memory -benchmark_filter=Memory
bench --benchmark --benchmark
bench --v --v
bench Memory --benchmark_filter Memory
bench --bogus --benchmark_filter=Memory --bogus
bench -
bench - --benchmark_filter=Memory
bench - --benchmark_list_tests --v=2
bench - --help
tsan --bogus --bogus
tsan x x
tsan --gtest --gtest
tsan -gtest_repeat=2 -gtest_repeat=2
tsan --help --help
tsan 2 --gtest_repeat 2
tsan --bogus --gtest_repeat=2 --bogus
tsan -
tsan - --gtest_repeat=2
tsan - --gtest_shuffle --gtest_random_seed=7
CASES
  # An empty argument, which the table cannot hold.
  [ "$part" = tsan ] || check bench 2 "bench: unknown argument ; $bench_err" "" ""
  [ "$part" = bench ] || check tsan 2 "tsan: unknown argument ; $tsan_err" "" ""
fi

[ "$failures" = 0 ] || exit 1
echo "arguments: every wrong argument refused before anything ran, every accepted command line reaching its first step"
