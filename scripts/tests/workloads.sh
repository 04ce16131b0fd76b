#!/usr/bin/env bash
# Tests scripts/workloads against a stand-in for `vyr-tests` whose workloads
# pass, fail, outlive the time limit (one ending at TERM, one only at KILL)
# or are killed by a signal from elsewhere: only a run its own limit ended
# shows as a timeout, and every run that ended otherwise shows its peak
# memory.
#
#   scripts/tests/workloads.sh [runs | usage | limits | help | names]
#
# runs checks the table of the runs, usage the options' usage errors, limits
# the time limits refused and the smallest accepted, help a long help and a
# missing tool, names the workload names read from the tool's sources; all
# by default. The suite runs them as five tests: the runs wait out their
# time limits, the others start the script dozens of times.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | runs | usage | limits | help | names) ;;
  *) echo "workloads.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src"
# A POSIX shell script: the test starts it dozens of times, and sh starts in
# a fraction of bash's time on a loaded machine.
cat >"$work/src/vyr-tests" <<'TOOL'
#!/bin/sh
# --long-help: a help longer than a pipe holds, the workload list and the
# options after it each 10,000 lines longer.
if [ "$1" = --help ] || [ "$1" = --long-help ]; then
  printf '%s\n' '      --workload <WORKLOAD>' '          Possible values:' \
    '          - passes: a run that succeeds' '          - fails: a run that reports an error' \
    '          - ends-at-term: outlives the limit' '          - ends-at-kill: outlives the limit, ignoring TERM' \
    '          - killed: killed by SIGKILL, as by the out-of-memory killer' '          - segfaults: dies of SIGSEGV'
  [ "$1" = --help ] || seq -f '          - more-%g: another workload' 10000
  printf '%s\n' '' '      --tiles <TILES>' '          [default: 1472]'
  [ "$1" = --help ] || seq -f '      --option-%g' 10000
  exit 0
fi
while [ "$1" != --workload ]; do shift; done
case "$2" in
  passes)
    dd if=/dev/zero of=/dev/null bs=64M count=1 status=none
    echo "some progress"; echo "ran $*"; echo "a log event" >&2
    ;;
  fails) echo "some progress"; printf 'error: the outer context\n  inner cause\n\n' >&2; exit 3 ;;
  ends-at-term) exec sleep 30 ;;
  # Its id goes beside the stand-in, for the test to see it ended.
  ends-at-kill) trap '' TERM; echo $$ >"${0%/src/*}/ends-at-kill.pid"; exec sleep 30 ;;
  killed) kill -KILL $$ ;;
  # With SIGSEGV's default action, whatever the test's caller ignores.
  segfaults) exec env --default-signal=SEGV sh -c 'kill -SEGV $$' ;;
esac
TOOL
chmod +x "$work/src/vyr-tests"

if [ "$part" = all ] || [ "$part" = runs ]; then
  # The runs that end by themselves, a signal's end among them, get a limit
  # they never meet, even on a loaded machine; only the ones that hang get
  # one of a second.
  VYR_BUILD_DIR=$work scripts/workloads --no-build --timeout 60 --tiles 64 \
    --workload passes --workload fails --workload killed --workload segfaults >"$work/table"
  VYR_BUILD_DIR=$work scripts/workloads --no-build --timeout 1 --grace 1 --tiles 64 \
    --workload ends-at-term --workload ends-at-kill | tail -n +2 >>"$work/table"
  # The seconds column varies: compare the rest. The passing run holds a 64 MiB
  # buffer (dd's, which fills it in a blink where a shell's string of that size
  # takes a second), the others a shell's few MiB; a run the limit ended has no
  # figure.
  actual=$(awk 'NR > 1 { $4 = "-"; if ($5 != "-") $5 = $5 >= 61 ? "big" : $5 < 30 ? "small" : $5; print }' "$work/table")
  expected="passes 64 0 - big ran --workload passes --package $work/workloads/passes-64.vyrexe --tiles 64
fails 64 3 - small inner cause
killed 64 SIGKILL - small killed by signal 9 (SIGKILL)
segfaults 64 SIGSEGV - small killed by signal 11 (SIGSEGV)
ends-at-term 64 timeout - - (no result within 1 s)
ends-at-kill 64 timeout - - (no result within 1 s)"
  if [ "$actual" != "$expected" ]; then
    echo "unexpected table:"; cat "$work/table"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
    exit 1
  fi
  # The run that outlived TERM got the KILL after its grace: within a second
  # it is gone, or ended and not yet reaped by whoever took it in.
  running() { local state; state=$(ps -o stat= -p "$1") && [[ $state != Z* ]]; }
  left=$(cat "$work/ends-at-kill.pid")
  for _ in $(seq 20); do running "$left" || break; sleep 0.05; done
  if running "$left"; then
    echo "the ends-at-kill run ($left) still runs after the table"
    kill -KILL "$left" 2>/dev/null || true
    exit 1
  fi
fi
if [ "$part" = runs ]; then
  echo "workloads: every run reported as it ended"
  exit 0
fi

# Usage errors: each names the option and exits 2 before any run, printing
# no table; an accepted command line runs.
usage_failures=0
# check STATUS EXPECTED-STDERR ARGUMENTS...
check() {
  local want_status=$1 want_err=$2 status=0
  shift 2
  VYR_BUILD_DIR=$work scripts/workloads --no-build "$@" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != "$want_status" ] || [ "$(cat "$work/err")" != "$want_err" ] ||
    { [ "$want_status" != 0 ] && [ -s "$work/out" ]; }; then
    echo "workloads $*: exit $status (expected $want_status)"
    echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; echo "--- expected"
    printf '%s\n' "$want_err"
    usage_failures=$((usage_failures + 1))
  fi
}
if [ "$part" = all ] || [ "$part" = usage ]; then
  for option in --timeout --grace --tiles --workload; do
    check 2 "workloads: $option needs a value" --workload passes "$option"
  done
  check 2 "workloads: unknown argument --bogus" --bogus
  check 2 "workloads: unknown argument --timeout=5" --timeout=5
  for list in "" , 64, ,64 64,,128 0 064 abc 64,x Default; do
    check 2 "workloads: --tiles needs a comma-separated list of tile counts or \"default\", not \"$list\"" \
      --tiles "$list"
  done
  workload_names="passes, fails, ends-at-term, ends-at-kill, killed, segfaults"
  for name in passe passes2 Passes ""; do
    check 2 "workloads: unknown workload \"$name\" for --workload; the workloads are: $workload_names" \
      --workload passes --workload "$name"
  done
fi
if [ "$part" = all ] || [ "$part" = limits ]; then
  for value in 0 -1 abc 1.5 ""; do
    check 2 "workloads: --timeout needs a positive whole number of seconds" --timeout "$value"
    check 2 "workloads: --grace needs a positive whole number of seconds" --grace "$value"
  done
  # Accepted: the smallest limits (on a run that only its limit ends), a tile
  # count of 1, "default" among counts.
  check 0 "" --timeout 1 --grace 1 --workload ends-at-term --tiles 1
  [ "$(awk '{ print $1, $2, $3 }' "$work/out")" = "workload tiles exit
ends-at-term 1 timeout" ] || { echo "workloads: the accepted run's table:"; cat "$work/out"; usage_failures=$((usage_failures + 1)); }
  check 0 "" --timeout 60 --workload fails --tiles default,128
  [ "$(awk 'NR > 1 { print $1, $2, $3 }' "$work/out")" = "fails 1472 3
fails 128 3" ] || { echo "workloads: the accepted run's table:"; cat "$work/out"; usage_failures=$((usage_failures + 1)); }
fi

if [ "$part" = all ] || [ "$part" = help ]; then
  # A help longer than a pipe holds: the listed workloads are found, and one
  # near the top of the list is accepted and run. (Read through a pipe whose
  # reader leaves early, the names were refused or the script died of SIGPIPE.)
  mkdir -p "$work/long/src"
  printf '#!/usr/bin/env bash\nif [ "$1" = --help ]; then exec %q --long-help; fi\nexec %q "$@"\n' \
    "$work/src/vyr-tests" "$work/src/vyr-tests" >"$work/long/src/vyr-tests"
  chmod +x "$work/long/src/vyr-tests"
  status=0
  VYR_BUILD_DIR=$work/long scripts/workloads --no-build --timeout 60 --tiles 64 --workload fails \
    >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != 0 ] || [ "$(awk 'NR > 1 { print $1, $2, $3 }' "$work/out")" != "fails 64 3" ]; then
    echo "workloads with a long help: exit $status"
    echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
    usage_failures=$((usage_failures + 1))
  fi

  # --no-build without a built vyr-tests (none, or a file that cannot run) is
  # a usage error; no directory is made.
  for planted in none file; do
    rm -rf "$work/unbuilt"
    mkdir -p "$work/unbuilt/src"
    [ "$planted" = none ] || printf 'not a program\n' >"$work/unbuilt/src/vyr-tests"
    status=0
    VYR_BUILD_DIR=$work/unbuilt scripts/workloads --no-build --workload passes >"$work/out" 2>"$work/err" || status=$?
    want="workloads: --no-build needs a built $work/unbuilt/src/vyr-tests; build it, or leave out --no-build"
    if [ "$status" != 2 ] || [ "$(cat "$work/err")" != "$want" ] || [ -s "$work/out" ] ||
      [ "$(cd "$work/unbuilt" && find . | sort | tr '\n' ' ')" != ". ./src $([ "$planted" = none ] || echo "./src/vyr-tests ")" ]; then
      echo "workloads --no-build with $planted at the tool's path: exit $status (expected 2)"
      echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; echo "--- expected"; echo "$want"
      echo "--- files"; (cd "$work/unbuilt" && find . | sort)
      usage_failures=$((usage_failures + 1))
    fi
  done
fi

if [ "$part" = all ] || [ "$part" = names ]; then
  # Without --no-build an unknown workload is refused before the install and
  # the build, against the names in the tool's sources: a copy of the script
  # with a bootstrap that records its call and stops the run.
  mkdir -p "$work/repo/scripts" "$work/repo/src/vyr_e2e_test"
  cp scripts/workloads "$work/repo/scripts/workloads"
  cp src/vyr_e2e_test/options.cpp "$work/repo/src/vyr_e2e_test/options.cpp"
  printf '#!/bin/sh\necho "bootstrap reached" >&2\nexit 7\n' >"$work/repo/scripts/bootstrap"
  chmod +x "$work/repo/scripts/bootstrap"
  source_names="diagnostic, gemm-smoke, batched-gemm-smoke, transposed-gemm-smoke, mlp-smoke, elementwise-smoke, \
attention-smoke, gemm-benchmark, siglip-mlp-benchmark, siglip-vit-benchmark, siglip-attention-benchmark, exchange-stress"
  # built STATUS EXPECTED-STDERR ARGUMENTS...
  built() {
    local want_status=$1 want_err=$2 status=0
    shift 2
    "$work/repo/scripts/workloads" "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" != "$want_status" ] || [ "$(cat "$work/err")" != "$want_err" ] || [ -s "$work/out" ] ||
      [ -e "$work/repo/build" ]; then
      echo "workloads $* (with the build): exit $status (expected $want_status)"
      echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; echo "--- expected"
      printf '%s\n' "$want_err"
      usage_failures=$((usage_failures + 1))
    fi
  }
  for name in bogus diagnostic2 Diagnostic gemm "" passes; do
    built 2 "workloads: unknown workload \"$name\" for --workload; the workloads are: $source_names" \
      --workload gemm-smoke --workload "$name"
  done
  # Accepted: the first and the last name, and no --workload at all.
  built 7 "bootstrap reached" --workload diagnostic --workload exchange-stress
  built 7 "bootstrap reached"
fi
[ "$usage_failures" = 0 ] || exit 1
if [ "$part" = usage ]; then
  echo "workloads: every usage error refused before the runs"
elif [ "$part" = limits ]; then
  echo "workloads: every time limit that is not a whole number of seconds refused, the smallest accepted"
elif [ "$part" = help ]; then
  echo "workloads: a long help read whole, a missing tool refused before the runs"
elif [ "$part" = names ]; then
  echo "workloads: every workload name checked before the build and the runs"
else
  echo "workloads: every run reported as it ended, every usage error refused before the build and the runs"
fi
