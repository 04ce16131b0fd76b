#!/usr/bin/env bash
# Tests scripts/bootstrap against stand-ins for dpkg-query, apt-get and sudo:
# it asks dpkg once and installs just the packages not installed, none when
# all are; with --log the package manager's output goes to the log and standard error
# gets one line (the log's end and path when the install fails); without it
# that output goes to standard error; standard output stays empty.
#
#   scripts/tests/bootstrap.sh [install | choice | usage]
#
# install checks the installs and their output, choice the packages chosen
# from dpkg's answer, usage the usage errors and the log's place; all by
# default, which the suite runs as three tests.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | install | choice | usage) ;;
  *) echo "bootstrap.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
# The stand-ins are POSIX shell scripts: sh starts in a fraction of bash's
# time on a loaded machine. Each call is a line in $FAKE_CALLS.
#
# dpkg-query -W -f=FORMAT PACKAGE... prints FORMAT (its ${Package},
# ${Status} and \n) for each package it knows, in its database's order, not
# the order asked (here the reverse); for each it has never heard of,
# "dpkg-query: no packages found matching NAME" on standard error, and then
# exits 1. Every package is installed but those in $FAKE_MISSING (known, not
# installed), $FAKE_HALF (half installed) and $FAKE_UNKNOWN (unknown to
# dpkg); one in $FAKE_FOREIGN has a second line after its own, another
# architecture's, whose package was removed.
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/bin/sh
echo "dpkg-query $*" >>"$FAKE_CALLS"
case "$1 $2" in
  "-W -f="*) format=${2#-f=} ;;
  *) echo "fake dpkg-query: cannot answer $*" >&2; exit 2 ;;
esac
shift 2
asked=""
for p in "$@"; do asked="$p $asked"; done
# Each known package's "NAME|STATUS" lines, and the unknown ones.
known=""
unknown=""
for p in $asked; do
  status="install ok installed"
  for q in $FAKE_UNKNOWN; do [ "$p" != "$q" ] || status=""; done
  for q in $FAKE_MISSING; do [ "$p" != "$q" ] || status="unknown ok not-installed"; done
  for q in $FAKE_HALF; do [ "$p" != "$q" ] || status="install ok half-installed"; done
  if [ -z "$status" ]; then unknown="$unknown $p"; continue; fi
  known="$known$p|$status
"
  for q in $FAKE_FOREIGN; do [ "$p" != "$q" ] || known="$known$p|deinstall ok config-files
"; done
done
printf '%s' "$known" | awk -F'|' -v format="$format" '{
  line = format
  gsub(/\$\{Package\}/, $1, line)
  gsub(/\$\{Status\}/, $2, line)
  gsub(/\\n/, "\n", line)
  printf "%s", line
}'
for p in $unknown; do echo "dpkg-query: no packages found matching $p" >&2; done
[ -z "$unknown" ]
FAKE
# A hundred lines on each stream per command; the command in $FAKE_FAILING
# fails.
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_CALLS"
i=1
while [ "$i" -le 100 ]; do echo "apt $1 output $i"; echo "apt $1 note $i" >&2; i=$((i + 1)); done
[ "$1" != "${FAKE_FAILING:-}" ]
FAKE
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin"/*

export FAKE_CALLS=$work/calls
# Runs bootstrap with the stand-ins; keeps its status, its streams and the
# stand-ins' calls.
run() {
  status=0
  : >"$FAKE_CALLS"
  PATH="$work/bin:$PATH" scripts/bootstrap "$@" >"$work/out" 2>"$work/err" || status=$?
}
fail() {
  echo "bootstrap: $1"
  echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
  exit 1
}
log=$work/build/bootstrap.log

if [ "$part" = all ] || [ "$part" = install ]; then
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

if [ "$part" = all ] || [ "$part" = choice ]; then
  # Which packages it installs, from dpkg's one answer: a row is a case
  # name, the packages not installed, half installed, unknown to dpkg and
  # with a removed second architecture, and those it must install, in the
  # order of its list ("" for none, and then no apt-get at all).
  while IFS=: read -r name not_installed half unknown foreign want; do
    FAKE_MISSING=$not_installed FAKE_HALF=$half FAKE_UNKNOWN=$unknown FAKE_FOREIGN=$foreign run --log "$log"
    [ "$status" = 0 ] || fail "$name: exit status $status"
    [ ! -s "$work/out" ] || fail "$name: wrote on standard output"
    [ "$(grep -c '^dpkg-query ' "$FAKE_CALLS")" = 1 ] || fail "$name: dpkg-query not asked once: $(cat "$FAKE_CALLS")"
    apt=$(grep '^apt-get ' "$FAKE_CALLS" || true)
    if [ -z "$want" ]; then
      [ ! -s "$work/err" ] && [ -z "$apt" ] || fail "$name: installed something: $apt"
    else
      [ "$(cat "$work/err")" = "bootstrap: installing $want (output in $log)" ] &&
        [ "$apt" = "apt-get update -qq
apt-get install -y -qq --no-install-recommends $want" ] || fail "$name: did not install just $want: $apt"
    fi
  done <<'CASES'
all installed:::::
one not installed among installed:libtbb-dev::::libtbb-dev
the first and the last not installed:g++ time::::g++ time
one half installed:ninja-build::::ninja-build
one unknown to dpkg:::capnproto::capnproto
the first and the last unknown to dpkg:::g++ time::g++ time
unknown, not installed and half installed:cpp:cmake:g++::g++ cmake cpp
installed, another architecture's removed::::libssl-dev libfmt-dev:
not installed, another architecture's removed:libssl-dev:::libssl-dev:libssl-dev
CASES
fi

if [ "$part" = all ] || [ "$part" = usage ]; then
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
case "$part" in
  install) echo "bootstrap: quiet with a log, its end shown on failure" ;;
  choice) echo "bootstrap: dpkg asked once, just the packages not installed installed" ;;
  usage) echo "bootstrap: usage errors refused, the log made where it is asked for" ;;
  *) echo "bootstrap: dpkg asked once, quiet with a log, its end shown on failure, usage errors refused" ;;
esac
