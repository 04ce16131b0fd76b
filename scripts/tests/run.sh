#!/usr/bin/env bash
# Tests the command line scripts/run gives `vyr-tests`: the user's arguments
# follow the script's own unchanged and in order, and a `--workload`,
# `--package`, `--device` or `--sdk` of the user's (either form, before a
# "--") replaces the script's default for it, the package's default following
# the workload. And the build it asks of cmake: a configure only of a build
# directory not configured as it needs, configured as scripts/test configures
# it, so that each script takes the other's build directory as it is; then
# the build, with $VYR_JOBS jobs. And a build directory another user made,
# which scripts/run, and scripts/test for its plain and its sanitized build
# directory, name with its owner before anything else. The script runs as a
# copy, with a bootstrap that does nothing, a cmake that notes its arguments
# (in $CMAKE_CALLS, one call a line) and writes a cache as CMake would, and
# a stand-in for the tool that prints its arguments, one a line;
# scripts/test runs as a copy too, with stand-ins for the include check and
# ctest.
#
#   scripts/tests/run.sh [arguments | configure | options | builds | owners]
#
# arguments checks the tool's command line; configure whether scripts/run
# configures a build directory by its files, generator and sources, options
# by the options in its cache; builds cmake's calls for the jobs, for a
# build directory scripts/test configured (and the reverse) and for a
# configure that fails; owners the build directories the user may not write.
# All by default, which the suite runs as five tests.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | arguments | configure | options | builds | owners) ;;
  *) echo "run.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
# The build directory is the copy's own "build" unless a check says
# otherwise, and the jobs are all cores unless a check sets VYR_JOBS; the
# sanitized build runs unless a check says otherwise.
unset VYR_BUILD_DIR VYR_ASAN_BUILD_DIR VYR_JOBS VYR_SKIP_ASAN
# The cases of another user run the copy as nobody, who must reach it: the
# work tree goes in the temporary directory when nobody may search it, else
# in /tmp (a private temporary directory keeps every other user out).
place=${TMPDIR:-/tmp}
if [ "$(id -u)" -eq 0 ] && ! setpriv --reuid nobody --regid nogroup --clear-groups test -x "$place"; then
  place=/tmp
fi
work=$(mktemp -d -p "$place")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

mkdir -p "$work/repo/scripts" "$work/bin" "$work/repo/build/src" "$work/other/src"
cp scripts/run scripts/test "$work/repo/scripts/"
cp -r scripts/lib "$work/repo/scripts/lib"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/bootstrap"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/check-includes"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/ctest"
# cmake: its arguments noted; a configure ends with $FAKE_CONFIGURE_STATUS
# and, when that is 0, leaves build.ninja and a cache of the generator, the
# source directory and each -D entry, as CMake writes them.
cat >"$work/bin/cmake" <<'CMAKE'
#!/bin/sh
echo "$*" >>"${CMAKE_CALLS:-/dev/null}"
[ "$1" != --build ] || exit 0
[ "${FAKE_CONFIGURE_STATUS:-0}" = 0 ] || exit "$FAKE_CONFIGURE_STATUS"
entries=""
while [ $# -gt 0 ]; do
  case "$1" in
    -S) source=$2; shift ;;
    -B) build=$2; shift ;;
    -G) generator=$2; shift ;;
    -D*=*)
      entry=${1#-D}
      entries="$entries${entry%%=*}:STRING=${entry#*=}
"
      ;;
  esac
  shift
done
mkdir -p "$build"
{
  printf '%s' "$entries"
  printf 'CMAKE_GENERATOR:INTERNAL=%s\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$generator" "$(cd "$source" && pwd)"
} >"$build/CMakeCache.txt"
: >"$build/build.ninja"
CMAKE
# The tool: its arguments, then its exit status, FAKE_STATUS or 0.
tool='#!/bin/sh
printf "%s\n" "$@"
exit "${FAKE_STATUS:-0}"
'
for dir in "$work/repo/build/src" "$work/other/src"; do printf '%s' "$tool" >"$dir/vyr-tests"; done
chmod +x "$work/repo/scripts"/* "$work/bin"/* "$work/repo/build/src/vyr-tests" "$work/other/src/vyr-tests"

# The words both scripts configure the plain build directory with.
. scripts/lib/plain-build.sh
configure_options=${plain_build_options[*]}
failures=0
# check DEFAULTS ARGUMENTS...: scripts/run ARGUMENTS runs the tool with the
# configuration image, then DEFAULTS (words separated by blanks), then
# ARGUMENTS as given.
check() {
  local defaults=$1 status=0 expected
  shift
  local words=()
  read -r -a words <<<"$defaults"
  expected=$(printf '%s\n' platform/sim/k537.vyrcfg "${words[@]}" "$@")
  PATH="$work/bin:$PATH" "$work/repo/scripts/run" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != 0 ] || [ "$(cat "$work/out")" != "$expected" ]; then
    echo "scripts/run $*: exit $status; the tool's arguments, expected and given:"
    diff <(printf '%s\n' "$expected") "$work/out" || true
    echo "--- stderr"; cat "$work/err"
    failures=$((failures + 1))
  fi
}

if [ "$part" = all ] || [ "$part" = arguments ]; then
  all_defaults="--sdk build/sdk --device sim:k537 --workload diagnostic --package build/run/diagnostic.vyrexe"
  check "$all_defaults"
  # Another workload, with the package named after it, in both forms and
  # anywhere on the line.
  check "--sdk build/sdk --device sim:k537 --package build/run/mlp-smoke.vyrexe" --workload mlp-smoke --tiles 64
  check "--sdk build/sdk --device sim:k537 --package build/run/gemm-smoke.vyrexe" --tiles 64 --workload=gemm-smoke
  # The user's package, whatever the workload.
  check "--sdk build/sdk --device sim:k537 --workload diagnostic" --package /tmp/x.vyrexe
  check "--sdk build/sdk --device sim:k537" --package=out/x.vyrexe --workload mlp-smoke
  # The user's device and SDK.
  check "--sdk build/sdk --workload diagnostic --package build/run/diagnostic.vyrexe" --device sim:k537,threads=4
  check "--sdk build/sdk --workload diagnostic --package build/run/diagnostic.vyrexe" --device=sim:k537,threads=4
  check "--device sim:k537 --workload diagnostic --package build/run/diagnostic.vyrexe" --sdk /opt/sdk
  check "--device sim:k537 --workload diagnostic --package build/run/diagnostic.vyrexe" --sdk=/opt/sdk
  check "" --sdk=/opt/sdk --device sim:k537 --workload exchange-stress --package p.vyrexe --exchange-pattern base
  # Everything else is passed on as it is: other options, values that look like
  # nothing the script knows, an empty argument, options whose names only
  # begin like the script's (--device-lock, --reuse-package), and the script's
  # options after a "--", where the tool takes them as positional.
  check "$all_defaults" --tiles 64 --fp8-scale=-3 --reference-run "two words" "" -
  check "$all_defaults" --device-lock /tmp/lock --reuse-package --workloads mlp-smoke
  check "$all_defaults" --tiles 64 -- --workload mlp-smoke --package=x
  # A --workload without its value is the user's too: the tool names the
  # missing value, and the package keeps the default workload's name.
  check "--sdk build/sdk --device sim:k537 --package build/run/diagnostic.vyrexe" --workload --tiles 64

  # Another build directory holds the tool, the SDK and the package.
  out=$(VYR_BUILD_DIR="$work/other" PATH="$work/bin:$PATH" "$work/repo/scripts/run" --workload mlp-smoke 2>/dev/null)
  expected=$(printf '%s\n' platform/sim/k537.vyrcfg --sdk "$work/other/sdk" --device sim:k537 \
    --package "$work/other/run/mlp-smoke.vyrexe" --workload mlp-smoke)
  if [ "$out" != "$expected" ]; then
    echo "VYR_BUILD_DIR=$work/other scripts/run --workload mlp-smoke:"; diff <(printf '%s\n' "$expected") <(printf '%s\n' "$out") || true
    failures=$((failures + 1))
  fi
  # The tool's exit status is the script's.
  status=0
  FAKE_STATUS=3 PATH="$work/bin:$PATH" "$work/repo/scripts/run" >/dev/null 2>&1 || status=$?
  if [ "$status" != 3 ]; then
    echo "scripts/run with a tool ending with status 3: exit $status"
    failures=$((failures + 1))
  fi
fi

cores=$(nproc)
# configured NAME EXPECTED [FILE CONTENTS]...: scripts/run on a build
# directory that holds these files (a name and its contents each) calls cmake
# as EXPECTED says: "configure" first and then the build, or "build" alone.
configured() {
  local name=$1 expected=$2 dir status=0 calls
  shift 2
  dir=$work/configured/$name
  mkdir -p "$dir/src"
  printf '%s' "$tool" >"$dir/src/vyr-tests"
  chmod +x "$dir/src/vyr-tests"
  while [ $# -gt 0 ]; do
    printf '%s\n' "$2" >"$dir/$1"
    shift 2
  done
  : >"$work/calls"
  CMAKE_CALLS=$work/calls VYR_BUILD_DIR=$dir PATH="$work/bin:$PATH" "$work/repo/scripts/run" >/dev/null 2>"$work/err" ||
    status=$?
  calls="--build $dir --parallel $cores --target vyr-tests vyr_standin_sdk"
  if [ "$expected" = configure ]; then calls="-S . -B $dir -G Ninja $configure_options"$'\n'"$calls"; fi
  if [ "$status" != 0 ] || [ "$(<"$work/calls")" != "$calls" ]; then
    echo "scripts/run on a build directory $name: exit $status; cmake's calls, expected and made:"
    diff <(printf '%s\n' "$calls") "$work/calls" || true
    echo "--- stderr"; cat "$work/err"
    failures=$((failures + 1))
  fi
}

# A cache as CMake writes it, of this generator, build type and sources,
# with warnings as errors and the fuzz targets as given (ON unless said).
cache() {
  printf 'CMAKE_BUILD_TYPE:STRING=%s\nCMAKE_GENERATOR:INTERNAL=%s\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$2" "$1" "$3"
  printf 'VYR_BUILD_FUZZ:BOOL=%s\nVYR_WERROR:BOOL=%s' "${5:-ON}" "${4:-ON}"
}
if [ "$part" = all ] || [ "$part" = configure ]; then
  ln -s repo "$work/link"
  configured as-needed build build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/repo")"
  configured sources-through-a-link build build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/link")"
  configured empty configure
  configured no-build.ninja configure CMakeCache.txt "$(cache Ninja Release "$work/repo")"
  configured no-cache configure build.ninja ""
  configured makefiles configure build.ninja "" CMakeCache.txt "$(cache "Unix Makefiles" Release "$work/repo")"
  configured multi-config configure build.ninja "" CMakeCache.txt "$(cache "Ninja Multi-Config" Release "$work/repo")"
  configured other-sources configure build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/other")"
  configured no-sources configure build.ninja "" CMakeCache.txt "CMAKE_GENERATOR:INTERNAL=Ninja
CMAKE_BUILD_TYPE:STRING=Release
VYR_BUILD_FUZZ:BOOL=ON
VYR_WERROR:BOOL=ON"
fi

if [ "$part" = all ] || [ "$part" = options ]; then
  # CMake's other words for true.
  configured werror-true build build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/repo" TRUE 1)"
  configured werror-yes build build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/repo" yes on)"
  configured debug configure build.ninja "" CMakeCache.txt "$(cache Ninja Debug "$work/repo")"
  configured no-build-type configure build.ninja "" CMakeCache.txt "$(cache Ninja "" "$work/repo")"
  # Configured as a plain `cmake` would: warnings stay warnings, which would
  # compile every object with other flags than scripts/test's.
  configured werror-off configure build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/repo" OFF)"
  configured werror-0 configure build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/repo" 0)"
  configured no-werror configure build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/repo" | grep -v WERROR)"
  configured fuzz-off configure build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/repo" ON OFF)"
  configured no-fuzz configure build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/repo" | grep -v FUZZ)"
fi

if [ "$part" = all ] || [ "$part" = builds ]; then
  # VYR_JOBS limits the build's jobs.
  : >"$work/calls"
  VYR_JOBS=3 CMAKE_CALLS=$work/calls PATH="$work/bin:$PATH" "$work/repo/scripts/run" >/dev/null 2>&1 || true
  if [ "$(tail -n 1 "$work/calls")" != "--build build --parallel 3 --target vyr-tests vyr_standin_sdk" ]; then
    echo "VYR_JOBS=3 scripts/run: cmake's calls:"; cat "$work/calls"
    failures=$((failures + 1))
  fi

  # scripts/test and scripts/run configure a build directory alike, so that
  # neither compiles again what the other built, and each takes the other's
  # build directory as it stands: after scripts/test, scripts/run only builds;
  # scripts/test after scripts/run configures it with the same words.
  # shared_build SCRIPT DIR EXPECTED: the copy of SCRIPT on the build directory
  # DIR, with 3 jobs, calls cmake as EXPECTED says, one call a line.
  shared_build() {
    local script=$1 dir=$2 want=$3 status=0
    : >"$work/calls"
    VYR_SKIP_ASAN=1 VYR_JOBS=3 CMAKE_CALLS=$work/calls VYR_BUILD_DIR=$dir PATH="$work/bin:$PATH" \
      "$work/repo/scripts/$script" >/dev/null 2>"$work/err" || status=$?
    if [ "$status" != 0 ] || [ "$(cat "$work/calls")" != "$want" ]; then
      echo "scripts/$script on $dir: exit $status; cmake's calls, expected and made:"
      diff <(printf '%s\n' "$want") "$work/calls" || true
      echo "--- stderr"; cat "$work/err"
      failures=$((failures + 1))
    fi
  }
  after_test=$work/shared/after-test
  after_run=$work/shared/after-run
  for dir in "$after_test" "$after_run"; do
    mkdir -p "$dir/src"
    printf '%s' "$tool" >"$dir/src/vyr-tests"
    chmod +x "$dir/src/vyr-tests"
  done
  shared_build test "$after_test" "-S . -B $after_test -G Ninja $configure_options
--build $after_test --parallel 3"
  shared_build run "$after_test" "--build $after_test --parallel 3 --target vyr-tests vyr_standin_sdk"
  shared_build run "$after_run" "-S . -B $after_run -G Ninja $configure_options
--build $after_run --parallel 3 --target vyr-tests vyr_standin_sdk"
  shared_build test "$after_run" "-S . -B $after_run -G Ninja $configure_options
--build $after_run --parallel 3"

  # A configure that fails ends the script with its status, its log's end
  # and no build.
  : >"$work/calls"
  status=0
  FAKE_CONFIGURE_STATUS=4 CMAKE_CALLS=$work/calls VYR_BUILD_DIR=$work/configured/failing PATH="$work/bin:$PATH" \
    "$work/repo/scripts/run" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != 4 ] || [ "$(cat "$work/calls")" != "-S . -B $work/configured/failing -G Ninja $configure_options" ] ||
    [ -s "$work/out" ] || [ "$(head -n 2 "$work/err")" != "building: [up to date]
scripts/run: the build failed; the end of its log:" ]; then
    echo "scripts/run with a failing configure: exit $status (expected 4); cmake's calls:"; cat "$work/calls"
    echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
    failures=$((failures + 1))
  fi
fi

if [ "$part" = all ] || [ "$part" = owners ]; then
  # A build directory the user may not write ends the script before anything
  # else: no bootstrap, no cmake, no tool. Another user's (root's, after a
  # script ran as root in the clone) is named with its owner and the command
  # that gives that directory back; any other reason is the shell's. The
  # bootstrap notes its call beside cmake's.
  printf '#!/bin/sh\necho bootstrap >>"${CMAKE_CALLS:-/dev/null}"\n' >"$work/repo/scripts/bootstrap"
  # unwritable SCRIPT VARIABLE DIR EXPECTED-STDERR [RUNNER...]: the copy of
  # SCRIPT with DIR as the build directory VARIABLE names (the other build
  # directory one its user may write), started through RUNNER (setpriv, to
  # run as nobody), ends so; with an empty EXPECTED-STDERR it builds and
  # runs instead.
  unwritable() {
    local script=$1 variable=$2 dir=$3 want=$4 status=0 want_status=1
    local -A dirs=([VYR_BUILD_DIR]=$work/closed/open [VYR_ASAN_BUILD_DIR]=$work/closed/open)
    shift 4
    dirs[$variable]=$dir
    [ -n "$want" ] || want_status=0
    : >"$work/calls"
    chmod 666 "$work/calls"
    "$@" env CMAKE_CALLS="$work/calls" VYR_BUILD_DIR="${dirs[VYR_BUILD_DIR]}" \
      VYR_ASAN_BUILD_DIR="${dirs[VYR_ASAN_BUILD_DIR]}" PATH="$work/bin:$PATH" "$work/repo/scripts/$script" </dev/null \
      >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" != "$want_status" ] || { [ -n "$want" ] && { [ "$(cat "$work/err")" != "$want" ] ||
      [ -s "$work/out" ] || [ -s "$work/calls" ]; }; }; then
      echo "scripts/$script with $variable=$dir ($*): exit $status (expected $want_status); the calls:"
      cat "$work/calls"
      echo "--- stdout"; cat "$work/out"; echo "--- stderr, expected and given"
      diff <(printf '%s\n' "$want") "$work/err" || true
      failures=$((failures + 1))
    fi
  }
  # with_tool DIR: a build directory DIR holding the tool's stand-in, which
  # anyone may run.
  with_tool() {
    mkdir -p "$1/src"
    printf '%s' "$tool" >"$1/src/vyr-tests"
    chmod 755 "$1" "$1/src" "$1/src/vyr-tests"
  }
  # Whoever runs the test: the copy, and what runs it, reachable to nobody
  # whatever the umask; a directory closed to its owner is opened again for
  # the removal at the end.
  chmod -R a+rX "$work/repo" "$work/bin"
  closed=$work/closed
  mkdir -p "$closed"
  chmod 755 "$closed"
  trap 'chmod -R u+rwX "$work"; rm -rf "$work"' EXIT
  nobody=$(id -u nobody 2>/dev/null || true)
  if [ "$(id -u)" != 0 ] || [ -z "$nobody" ]; then
    echo "run: the cases of another user's build directory are skipped: they need root and user nobody" >&2
    with_tool "$closed/mine"
    chmod 555 "$closed/mine"
    unwritable run VYR_BUILD_DIR "$closed/mine" \
      "scripts/run: cannot write the build log $closed/mine/build.log: Permission denied"
    chmod 755 "$closed/mine"
  else
    as_nobody=(setpriv --reuid nobody --regid "$(id -g nobody)" --clear-groups)
    # root's build directory, one of a user with no name, nobody's own with
    # root's log in it, and nobody's own, open to it.
    with_tool "$closed/roots"
    with_tool "$closed/nameless"
    chown 4242 "$closed/nameless"
    with_tool "$closed/roots-log"
    : >"$closed/roots-log/build.log"
    chmod 644 "$closed/roots-log/build.log"
    chown nobody "$closed/roots-log"
    with_tool "$closed/open"
    chown nobody "$closed/open"
    # Each line: the script; which of its build directories is the one of
    # the case (build, build-asan, or build-asan under VYR_SKIP_ASAN=1,
    # which scripts/test then leaves alone); that directory; and what the
    # script refuses (the directory or its log) with its owner, or "-" when
    # it goes on.
    while read -r script role dir refused owner; do
      want=""
      case "$refused" in
        directory) what="in the build directory $closed/$dir" ;;
        log) what="the build log $closed/$dir/build.log" ;;
      esac
      if [ "$refused" != - ]; then
        want="scripts/$script: cannot write $what: it is owned by $owner, not by user \"nobody\"
scripts/$script: the scripts run as the user the clone belongs to; to give $closed/$dir back: sudo chown -R nobody: \
$closed/$dir"
      fi
      case "$role" in
        build) unwritable "$script" VYR_BUILD_DIR "$closed/$dir" "$want" "${as_nobody[@]}" ;;
        build-asan) unwritable "$script" VYR_ASAN_BUILD_DIR "$closed/$dir" "$want" "${as_nobody[@]}" ;;
        build-asan-skipped)
          unwritable "$script" VYR_ASAN_BUILD_DIR "$closed/$dir" "$want" "${as_nobody[@]}" env VYR_SKIP_ASAN=1 ;;
      esac
    done <<'CASES'
run build roots directory user "root"
run build nameless directory uid 4242
run build roots-log log user "root"
run build open -
test build roots directory user "root"
test build nameless directory uid 4242
test build open -
test build-asan roots directory user "root"
test build-asan nameless directory uid 4242
test build-asan open -
test build-asan-skipped roots -
CASES
    # nobody's own, closed to its owner too: the shell's reason.
    with_tool "$closed/own"
    chown nobody "$closed/own"
    chmod 555 "$closed/own"
    unwritable run VYR_BUILD_DIR "$closed/own" \
      "scripts/run: cannot write the build log $closed/own/build.log: Permission denied" "${as_nobody[@]}"
  fi
fi

[ "$failures" = 0 ] || exit 1
case "$part" in
  arguments) echo "run: the user's --workload, --package, --device and --sdk replace the defaults; every other argument passed on in order" ;;
  configure) echo "run: cmake configures only a build directory without scripts/test's files, generator and sources, with its words" ;;
  options) echo "run: cmake configures only a build directory without scripts/test's options, with its words" ;;
  builds) echo "run: cmake builds with VYR_JOBS jobs, takes scripts/test's build directory as it is, and a failed configure ends the run" ;;
  owners) echo "run: a build directory the user may not write is named, by scripts/run and scripts/test" ;;
  *) echo "run: the tool's arguments, cmake's calls and the build directories the user may not write checked" ;;
esac
