#!/usr/bin/env bash
# Tests scripts/bootstrap against stand-ins for dpkg-query, apt-get and sudo:
# with --log the package manager's output goes to the log and standard error
# gets one line (the log's end and path when the install fails); without it
# that output goes to standard error; standard output stays empty.
#
#   scripts/tests/bootstrap.sh [install | usage]
#
# install checks the installs, usage the usage errors and the log's place;
# both by default, which the suite runs as two tests.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | install | usage) ;;
  *) echo "bootstrap.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
# The stand-ins are POSIX shell scripts: bootstrap asks dpkg-query once per
# package in every run, and sh starts in a fraction of bash's time on a
# loaded machine.
# Every package is installed but those in $FAKE_MISSING.
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/bin/sh
eval "package=\${$#}"
for p in $FAKE_MISSING; do [ "$p" = "$package" ] && exit 1; done
printf 'install ok installed'
FAKE
# A hundred lines on each stream per command; the command in $FAKE_FAILING
# fails.
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
i=1
while [ "$i" -le 100 ]; do echo "apt $1 output $i"; echo "apt $1 note $i" >&2; i=$((i + 1)); done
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

if [ "$part" != usage ]; then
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
fi

if [ "$part" != install ]; then
  # Usage errors name the option and exit 2 before anything is installed,
  # whether or not packages are missing; a log that cannot be written ends the
  # install with the reason before the package manager runs.
  touch "$work/file"
  export FAKE_MISSING="ccache cpp"
  # refused STATUS EXPECTED-STDERR ARGUMENTS...
  refused() {
    local want_status=$1 want_err=$2
    shift 2
    for missing in "ccache cpp" ""; do
      FAKE_MISSING=$missing run "$@"
      if [ "$missing" = "" ] && [ "$want_status" = 1 ]; then
        # Nothing to install: the log is never opened.
        [ "$status" = 0 ] && [ ! -s "$work/err" ] || fail "$* with nothing missing: exit $status"
        continue
      fi
      [ "$status" = "$want_status" ] || fail "$* exited $status, not $want_status (missing: $missing)"
      [ ! -s "$work/out" ] || fail "$* wrote on standard output"
      [ "$(cat "$work/err")" = "$want_err" ] || fail "$*: unexpected standard error (missing: $missing)"
    done
  }
  refused 2 "bootstrap: --log needs a file" --log
  refused 2 "bootstrap: --log needs a file" --log ""
  refused 2 "bootstrap: --log needs a file, and $work is a directory" --log "$work"
  refused 2 "bootstrap: --log needs a file, and $work/ is a directory" --log "$work/"
  refused 2 "bootstrap: unknown argument --logs" --logs "$log"
  refused 2 "bootstrap: unknown argument --log=$log" "--log=$log"
  refused 1 "bootstrap: cannot write the log $work/file/bootstrap.log: Not a directory" --log "$work/file/bootstrap.log"
  refused 1 "bootstrap: cannot write the log $work/file/deeper/bootstrap.log: Not a directory" \
    --log "$work/file/deeper/bootstrap.log"
  # A log in directories that do not exist yet is made, with them.
  run --log "$work/new/dir/bootstrap.log"
  [ "$status" = 0 ] && [ "$(grep -c '^apt install output' "$work/new/dir/bootstrap.log")" = 100 ] ||
    fail "a log in new directories was not written"
fi
echo "bootstrap: quiet with a log, its end shown on failure, usage errors refused"
