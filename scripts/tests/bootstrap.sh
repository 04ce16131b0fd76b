#!/usr/bin/env bash
# Tests scripts/bootstrap against stand-ins for dpkg-query, apt-get and sudo:
# with --log the package manager's output goes to the log and standard error
# gets one line (the log's end and path when the install fails); without it
# that output goes to standard error; standard output stays empty.
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
# Every package is installed but those in $FAKE_MISSING.
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
for p in $FAKE_MISSING; do [ "$p" = "${!#}" ] && exit 1; done
printf 'install ok installed'
FAKE
# A hundred lines on each stream per command; the command in $FAKE_FAILING
# fails.
cat >"$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
for i in $(seq 100); do echo "apt $1 output $i"; echo "apt $1 note $i" >&2; done
[ "$1" != "${FAKE_FAILING:-}" ]
FAKE
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin"/*

# Runs bootstrap with the stand-ins; keeps its status and streams.
run() {
  status=0
  PATH="$work/bin:$PATH" scripts/bootstrap "$@" >"$work/out" 2>"$work/err" || status=$?
}
fail() {
  echo "bootstrap: $1"
  echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
  exit 1
}
log=$work/build/bootstrap.log

export FAKE_MISSING="ccache cpp"
run --log "$log"
[ "$status" = 0 ] || fail "exit status $status"
[ ! -s "$work/out" ] || fail "wrote on standard output"
[ "$(cat "$work/err")" = "bootstrap: installing ccache cpp (output in $log)" ] || fail "unexpected standard error"
[ "$(grep -c '^apt update output' "$log")" = 100 ] && [ "$(grep -c '^apt install note' "$log")" = 100 ] ||
  fail "the log lacks the package manager's output"

FAKE_FAILING=install run --log "$log"
[ "$status" = 1 ] || fail "a failed install exited $status"
[ ! -s "$work/out" ] || fail "wrote on standard output"
expected="bootstrap: installing ccache cpp (output in $log)
bootstrap: apt-get install failed for: ccache cpp
bootstrap: the end of its log:
$(tail -n 40 "$log")
bootstrap: full log: $log"
[ "$(cat "$work/err")" = "$expected" ] || fail "a failed install does not show the log's end"
[ "$(wc -l <"$log")" = 400 ] || fail "the log was not written afresh"

FAKE_FAILING=update run --log "$log"
[ "$status" = 1 ] && grep -qx "bootstrap: apt-get update failed; cannot install ccache cpp" "$work/err" &&
  grep -qx "bootstrap: full log: $log" "$work/err" || fail "a failed update is not reported"

run
[ "$status" = 0 ] || fail "exit status $status without --log"
[ ! -s "$work/out" ] || fail "wrote on standard output without --log"
[ "$(head -n 1 "$work/err")" = "bootstrap: installing ccache cpp" ] && [ "$(wc -l <"$work/err")" = 401 ] ||
  fail "without --log the package manager's output does not follow on standard error"

rm "$log"
FAKE_MISSING="" run --log "$log"
[ "$status" = 0 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ] && [ ! -e "$log" ] ||
  fail "with nothing missing it did something"
echo "bootstrap: quiet with a log, its end shown on failure"
