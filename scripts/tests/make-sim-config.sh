#!/usr/bin/env bash
# Tests scripts/make-sim-config on a copy of the script: the image it writes
# is the shipped one, at the default path in the repository or at a path
# taken from the caller's directory, with no temporary left behind, whatever
# was at OUT.tmp left as it was, and OUT as it was after a failed or
# interrupted rename; each
# usage error says what is wrong and exits with status 2, and a file that
# cannot be written is said in one line with status 1, neither of them
# creating, changing or removing a file. An OUT of the user's own keeps its
# mode and group; as root, another user's OUT in a sticky, world-writable
# directory is refused with status 1, naming its owner.
#
#   scripts/tests/make-sim-config.sh [written | refused | modes]
#
# written checks the images written and the renames that fail, refused the
# usage errors and the files that cannot be written, modes the modes and
# owners of an existing OUT; all by default, which the suite runs as three
# tests.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | written | refused | modes) ;;
  *) echo "make-sim-config.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
shipped=$PWD/platform/sim/k537.vyrcfg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/repo/scripts" "$work/repo/platform/sim" "$work/caller/sub" "$work/caller/dir"
cp scripts/make-sim-config "$work/repo/scripts/make-sim-config"
printf 'not a directory\n' >"$work/caller/file"
script=$work/repo/scripts/make-sim-config

failures=0
# Every directory under the copy and the caller's directory, and every
# file with its size and modification time.
tree() {
  find "$work/repo" "$work/caller" \( -type d -printf '%p %y\n' \) -o -printf '%p %y %s %T@\n' | sort
}
# run ARGUMENTS...: runs the script from the caller's directory.
run() {
  status=0
  (cd "$work/caller" && "$script" "$@") >"$work/out" 2>"$work/err" || status=$?
}
report() {
  echo "make-sim-config $1"
  echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
  failures=$((failures + 1))
}

# written FILE ARGUMENTS...: the run succeeds quietly, FILE holds the shipped
# image, and no other file appears.
written() {
  local file=$1 before
  shift
  rm -f "$file"
  before=$(tree)
  run "$@"
  if [ "$status" != 0 ] || [ -s "$work/out" ] || [ -s "$work/err" ] || ! cmp -s "$file" "$shipped" ||
    [ "$(tree | grep -vF "$file ")" != "$(printf '%s\n' "$before" | grep -vF "$file ")" ]; then
    report "$*: exit $status, $file not the shipped image or other files changed"
    diff <(printf '%s\n' "$before") <(tree) || true
  fi
}
# refused STATUS EXPECTED-STDERR ARGUMENTS...: exits with STATUS and says
# EXPECTED-STDERR, changing no file.
refused() {
  local want_status=$1 want_err=$2 before
  shift 2
  before=$(tree)
  run "$@"
  if [ "$status" != "$want_status" ] || [ "$(cat "$work/err")" != "$want_err" ] || [ -s "$work/out" ] ||
    [ "$(tree)" != "$before" ]; then
    report "$*: exit $status (expected $want_status)"
    echo "--- expected"; printf '%s\n' "$want_err"
    diff <(printf '%s\n' "$before") <(tree) || true
  fi
}
if [ "$part" = all ] || [ "$part" = written ]; then
  written "$work/repo/platform/sim/k537.vyrcfg"
  written "$work/caller/out.vyrcfg" out.vyrcfg
  written "$work/caller/sub/out.vyrcfg" sub/out.vyrcfg
  written "$work/caller/sub/out.vyrcfg" ./sub/../sub/out.vyrcfg
  written "$work/caller/-dash" ./-dash
  written "$work/caller/abs.vyrcfg" "$work/caller/abs.vyrcfg"
  # An existing file is replaced whole.
  head -c 1000 /dev/urandom >"$work/caller/out.vyrcfg"
  before=$(tree)
  run out.vyrcfg
  [ "$status" = 0 ] && cmp -s "$work/caller/out.vyrcfg" "$shipped" && [ ! -e "$work/caller/out.vyrcfg.tmp" ] ||
    report "out.vyrcfg over an existing file: exit $status"

  # A file or a link already at OUT.tmp, or at any name the temporary could
  # have had before, is left as it is, and OUT becomes the image itself.
  printf 'the user'"'"'s own notes\n' >"$work/caller/out.vyrcfg.tmp"
  printf 'secret\n' >"$work/victim"
  ln -s "$work/victim" "$work/caller/link.vyrcfg.tmp"
  ln -s "$work/new-victim" "$work/caller/dangling.vyrcfg.tmp"
  for name in out link dangling; do
    written "$work/caller/$name.vyrcfg" "$name.vyrcfg"
    [ ! -L "$work/caller/$name.vyrcfg" ] || report "$name.vyrcfg: OUT is a link"
  done
  [ "$(cat "$work/caller/out.vyrcfg.tmp")" = "the user's own notes" ] || report "out.vyrcfg.tmp was changed"
  [ "$(cat "$work/victim")" = secret ] || report "the target of link.vyrcfg.tmp was changed"
  [ "$(readlink "$work/caller/link.vyrcfg.tmp")" = "$work/victim" ] || report "link.vyrcfg.tmp was changed"
  [ ! -e "$work/new-victim" ] || report "the target of dangling.vyrcfg.tmp was made"

  # A rename that fails, or an interrupt just before it, leaves OUT as it was
  # and no temporary; the interrupt ends the script as the signal would. A
  # stand-in `mv` fails, or sends the signal to the script first.
  mkdir "$work/bin"
  # stand_in_mv SIGNAL: the stand-in sends SIGNAL ("" for none) and fails.
  stand_in_mv() {
    printf '#!/bin/sh\n%s\nexit 1\n' "${1:+kill -s $1 \$PPID}" >"$work/bin/mv"
    chmod +x "$work/bin/mv"
  }
  printf 'earlier\n' >"$work/caller/kept.vyrcfg"
  for signal in "" HUP INT TERM; do
    stand_in_mv "$signal"
    want=1
    [ -z "$signal" ] || want=$((128 + $(kill -l "$signal")))
    before=$(tree)
    status=0
    # The shell's own note of a job a signal ended goes nowhere. The script
    # starts with the signals' default actions, whatever its caller ignores:
    # a shell cannot catch a signal ignored when it started.
    {
      (cd "$work/caller" && PATH=$work/bin:$PATH exec env --default-signal=HUP,INT,TERM "$script" kept.vyrcfg) \
        >"$work/out" 2>"$work/err" || status=$?
    } 2>/dev/null
    if [ "$status" != "$want" ] || [ "$(tree)" != "$before" ] || [ "$(cat "$work/caller/kept.vyrcfg")" != earlier ]; then
      report "kept.vyrcfg with a failed rename ${signal:+and SIG$signal}: exit $status (expected $want)"
      diff <(printf '%s\n' "$before") <(tree) || true
    fi
  done

fi

if [ "$part" = all ] || [ "$part" = refused ]; then
  usage="usage: scripts/make-sim-config [OUT]"
  for option in --bogus -o - --; do
    refused 2 "make-sim-config: unknown argument $option
$usage" "$option"
  done
  refused 2 "make-sim-config: unknown argument --bogus
$usage" --bogus out.vyrcfg
  refused 2 "make-sim-config: unexpected argument b
$usage" a b
  refused 2 "make-sim-config: unexpected argument --bogus
$usage" out.vyrcfg --bogus
  refused 2 "make-sim-config: OUT needs a file
$usage" ""
  for directory in dir dir/ . .. "$work/caller/sub"; do
    refused 2 "make-sim-config: OUT needs a file, and $directory is a directory
$usage" "$directory"
  done
  refused 1 "make-sim-config: cannot write missing/out.vyrcfg: No such file or directory" missing/out.vyrcfg
  refused 1 "make-sim-config: cannot write file/out.vyrcfg: Not a directory" file/out.vyrcfg
  refused 1 "make-sim-config: cannot write missing/: No such file or directory" missing/

fi

if [ "$part" = all ] || [ "$part" = modes ]; then
  # An existing OUT of the user's own keeps its mode and group; one of another
  # user's gets the mode a new file gets, and the user's group.
  umask 022
  # kept MODE GROUP OWNER EXPECTED: OUT made with MODE, GROUP and OWNER, then
  # written; EXPECTED is the result's "mode group owner".
  kept() {
    local mode=$1 group=$2 owner=$3 want=$4 got
    rm -f "$work/caller/kept.vyrcfg"
    printf 'earlier\n' >"$work/caller/kept.vyrcfg"
    chown "$owner:$group" "$work/caller/kept.vyrcfg"
    chmod "$mode" "$work/caller/kept.vyrcfg"
    run kept.vyrcfg
    got=$(stat -c '%a %g %u' "$work/caller/kept.vyrcfg")
    if [ "$status" != 0 ] || ! cmp -s "$work/caller/kept.vyrcfg" "$shipped" || [ "$got" != "$want" ]; then
      report "kept.vyrcfg over a $mode file of $owner:$group: exit $status, \"$got\" (expected \"$want\")"
    fi
  }
  me=$(id -u)
  my_group=$(id -g)
  written "$work/caller/new.vyrcfg" new.vyrcfg
  [ "$(stat -c %a "$work/caller/new.vyrcfg")" = 644 ] || report "new.vyrcfg: mode $(stat -c %a "$work/caller/new.vyrcfg")"
  kept 600 "$my_group" "$me" "600 $my_group $me"
  kept 640 "$my_group" "$me" "640 $my_group $me"
  kept 666 "$my_group" "$me" "666 $my_group $me"

  # Other users' files: only root can plant them here.
  nobody=$(id -u nobody 2>/dev/null || true)
  if [ "$me" != 0 ] || [ -z "$nobody" ]; then
    echo "make-sim-config: the cases of another user's OUT are skipped: they need root and user nobody" >&2
  else
    nogroup=$(id -g nobody)
    kept 600 "$nogroup" 0 "600 $nogroup 0"
    kept 666 "$nogroup" "$nobody" "644 0 0"
    # In a sticky, world-writable directory an OUT owned neither by the user
    # nor by the directory's owner is refused, whatever it is; one of either
    # is replaced. Each line: the directory's mode and owner, OUT's kind and
    # owner, and the refusal's words for the owner (none if OUT is replaced).
    number=0
    while read -r mode directory_owner kind owner refusal; do
      number=$((number + 1))
      directory=$work/shared$number
      mkdir "$directory"
      case "$kind" in
        file) printf 'earlier\n' >"$directory/out.vyrcfg" ;;
        fifo) mkfifo "$directory/out.vyrcfg" ;;
        link) ln -s "$work/victim" "$directory/out.vyrcfg" ;;
      esac
      chown -h "$owner" "$directory/out.vyrcfg"
      chown "$directory_owner" "$directory"
      chmod "$mode" "$directory"
      if [ -z "$refusal" ]; then
        run "$directory/out.vyrcfg"
        if [ "$status" != 0 ] || [ -s "$work/out" ] || [ -s "$work/err" ] || [ -L "$directory/out.vyrcfg" ] ||
          ! cmp -s "$directory/out.vyrcfg" "$shipped"; then
          report "$kind of $owner in a $mode directory of $directory_owner: exit $status, not replaced by the image"
        fi
      else
        refused 1 "make-sim-config: cannot write $directory/out.vyrcfg: \"$directory/out.vyrcfg\" is owned by \
$refusal in the sticky directory \"$directory\"; only its owner may replace it" "$directory/out.vyrcfg"
      fi
    done <<'CASES'
1777 0 file nobody user "nobody"
1777 0 fifo nobody user "nobody"
1777 0 link nobody user "nobody"
1777 0 file 4242424 uid 4242424
1777 nobody file nobody
1777 nobody file 0
1777 0 file 0
0777 0 file nobody
1775 0 file nobody
1002 0 file nobody user "nobody"
CASES
  fi
fi

[ "$failures" = 0 ] || exit 1
case "$part" in
  written) echo "make-sim-config: the shipped image written where the caller says, nothing else changed" ;;
  refused) echo "make-sim-config: every usage error and every file that cannot be written refused" ;;
  modes) echo "make-sim-config: an existing OUT's mode, group and owner handled as the tool handles them" ;;
  *) echo "make-sim-config: the shipped image written where the caller says, every usage error refused" ;;
esac
