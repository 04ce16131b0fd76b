#!/usr/bin/env bash
# Tests scripts/workloads against a stand-in for `vyr-tests` whose workloads
# pass, fail, outlive the time limit (one ending at TERM, one only at KILL)
# or are killed by a signal from elsewhere: only a run its own limit ended
# shows as a timeout, and every run that ended otherwise shows its peak
# memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src"
cat >"$work/src/vyr-tests" <<'TOOL'
#!/usr/bin/env bash
if [ "$1" = --help ]; then
  printf '%s\n' '      --workload <WORKLOAD>' '          Possible values:' \
    '          - passes: a run that succeeds' '          - fails: a run that reports an error' \
    '          - ends-at-term: outlives the limit' '          - ends-at-kill: outlives the limit, ignoring TERM' \
    '          - killed: killed by SIGKILL, as by the out-of-memory killer' '          - segfaults: dies of SIGSEGV' \
    '' '      --tiles <TILES>' '          [default: 1472]'
  exit 0
fi
while [ "$1" != --workload ]; do shift; done
case "$2" in
  passes) held=$(head -c 64000000 /dev/zero | tr '\0' a); echo "some progress"; echo "ran $*"; echo "a log event" >&2 ;;
  fails) echo "some progress"; printf 'error: the outer context\n  inner cause\n\n' >&2; exit 3 ;;
  ends-at-term) exec sleep 30 ;;
  ends-at-kill) trap '' TERM; sleep 30 ;;
  killed) kill -KILL $$ ;;
  segfaults) kill -SEGV $$ ;;
esac
TOOL
chmod +x "$work/src/vyr-tests"

# The runs that end by themselves get a limit they never meet, even on a
# loaded machine; the others one of a second.
VYR_BUILD_DIR=$work scripts/workloads --no-build --timeout 60 --tiles 64 \
  --workload passes --workload fails >"$work/table"
VYR_BUILD_DIR=$work scripts/workloads --no-build --timeout 1 --grace 1 --tiles 64 \
  --workload ends-at-term --workload ends-at-kill --workload killed --workload segfaults | tail -n +2 >>"$work/table"
# The seconds column varies: compare the rest. The passing run holds a 64 MB
# string, the others a shell's few MiB; a run the limit ended has no figure.
actual=$(awk 'NR > 1 { $4 = "-"; if ($5 != "-") $5 = $5 >= 61 ? "big" : $5 < 30 ? "small" : $5; print }' "$work/table")
expected="passes 64 0 - big ran --workload passes --package $work/workloads/passes-64.vyrexe --tiles 64
fails 64 3 - small inner cause
ends-at-term 64 timeout - - (no result within 1 s)
ends-at-kill 64 timeout - - (no result within 1 s)
killed 64 SIGKILL - small killed by signal 9 (SIGKILL)
segfaults 64 SIGSEGV - small killed by signal 11 (SIGSEGV)"
if [ "$actual" != "$expected" ]; then
  echo "unexpected table:"; cat "$work/table"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
  exit 1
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
for option in --timeout --grace --tiles --workload; do
  check 2 "workloads: $option needs a value" --workload passes "$option"
done
check 2 "workloads: unknown argument --bogus" --bogus
check 2 "workloads: unknown argument --timeout=5" --timeout=5
for value in 0 -1 abc 1.5 ""; do
  check 2 "workloads: --timeout needs a positive whole number of seconds" --timeout "$value"
  check 2 "workloads: --grace needs a positive whole number of seconds" --grace "$value"
done
for list in "" , 64, ,64 64,,128 0 064 abc 64,x Default; do
  check 2 "workloads: --tiles needs a comma-separated list of tile counts or \"default\", not \"$list\"" \
    --tiles "$list"
done
workload_names="passes, fails, ends-at-term, ends-at-kill, killed, segfaults"
for name in passe passes2 Passes ""; do
  check 2 "workloads: unknown workload \"$name\" for --workload; the workloads are: $workload_names" \
    --workload passes --workload "$name"
done
# Accepted: the smallest limits (on a run that only its limit ends), a tile
# count of 1, "default" among counts.
check 0 "" --timeout 1 --grace 1 --workload ends-at-term --tiles 1
[ "$(awk '{ print $1, $2, $3 }' "$work/out")" = "workload tiles exit
ends-at-term 1 timeout" ] || { echo "workloads: the accepted run's table:"; cat "$work/out"; usage_failures=$((usage_failures + 1)); }
check 0 "" --timeout 60 --workload fails --tiles default,128
[ "$(awk 'NR > 1 { print $1, $2, $3 }' "$work/out")" = "fails 1472 3
fails 128 3" ] || { echo "workloads: the accepted run's table:"; cat "$work/out"; usage_failures=$((usage_failures + 1)); }
[ "$usage_failures" = 0 ] || exit 1
echo "workloads: every run reported as it ended, every usage error refused before the runs"
