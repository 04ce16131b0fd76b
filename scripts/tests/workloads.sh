#!/usr/bin/env bash
# Tests scripts/workloads against a stand-in for `vyr-tests` whose workloads
# pass, fail, outlive the time limit (one ending at TERM, one only at KILL)
# or are killed by a signal from elsewhere: only a run its own limit ended
# shows as a timeout.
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
  passes) echo "some progress"; echo "ran $*"; echo "a log event" >&2 ;;
  fails) echo "some progress"; printf 'error: the outer context\n  inner cause\n\n' >&2; exit 3 ;;
  ends-at-term) exec sleep 30 ;;
  ends-at-kill) trap '' TERM; sleep 30 ;;
  killed) kill -KILL $$ ;;
  segfaults) kill -SEGV $$ ;;
esac
TOOL
chmod +x "$work/src/vyr-tests"

VYR_BUILD_DIR=$work scripts/workloads --no-build --timeout 1 --grace 1 --tiles 64 >"$work/table"
# The seconds column varies: compare the rest.
actual=$(awk 'NR > 1 { $4 = "-"; print }' "$work/table")
expected="passes 64 0 - ran --workload passes --package $work/workloads/passes-64.vyrexe --tiles 64
fails 64 3 - inner cause
ends-at-term 64 timeout - (no result within 1 s)
ends-at-kill 64 timeout - (no result within 1 s)
killed 64 SIGKILL - killed by signal 9 (SIGKILL)
segfaults 64 SIGSEGV - killed by signal 11 (SIGSEGV)"
if [ "$actual" != "$expected" ]; then
  echo "unexpected table:"; cat "$work/table"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
  exit 1
fi
echo "workloads: every run reported as it ended"
