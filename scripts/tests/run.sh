#!/usr/bin/env bash
# Tests the command line scripts/run gives `vyr-tests`: the user's arguments
# follow the script's own unchanged and in order, and a `--workload`,
# `--package`, `--device` or `--sdk` of the user's (either form, before a
# "--") replaces the script's default for it, the package's default following
# the workload. And the build it asks of cmake: a configure only of a build
# directory not configured as it needs, then the build. The script runs as a
# copy, with a bootstrap that does nothing, a cmake that notes its arguments
# (in $CMAKE_CALLS, one call a line) and a stand-in for the tool that prints
# its arguments, one a line.
#
#   scripts/tests/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
# The build directory is the copy's own "build" unless a check says otherwise.
unset VYR_BUILD_DIR
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/repo/scripts" "$work/bin" "$work/repo/build/src" "$work/other/src"
cp scripts/run "$work/repo/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/bootstrap"
# cmake: its arguments noted; a configure ends with $FAKE_CONFIGURE_STATUS.
cat >"$work/bin/cmake" <<'CMAKE'
#!/bin/sh
echo "$*" >>"${CMAKE_CALLS:-/dev/null}"
[ "$1" = --build ] || exit "${FAKE_CONFIGURE_STATUS:-0}"
CMAKE
# The tool: its arguments, then its exit status, FAKE_STATUS or 0.
tool='#!/bin/sh
printf "%s\n" "$@"
exit "${FAKE_STATUS:-0}"
'
for dir in "$work/repo/build/src" "$work/other/src"; do printf '%s' "$tool" >"$dir/vyr-tests"; done
chmod +x "$work/repo/scripts"/* "$work/bin"/* "$work/repo/build/src/vyr-tests" "$work/other/src/vyr-tests"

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
  calls="--build $dir --parallel $(nproc) --target vyr-tests vyr_standin_sdk"
  if [ "$expected" = configure ]; then calls="-S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=Release"$'\n'"$calls"; fi
  if [ "$status" != 0 ] || [ "$(cat "$work/calls")" != "$calls" ]; then
    echo "scripts/run on a build directory $name: exit $status; cmake's calls, expected and made:"
    diff <(printf '%s\n' "$calls") "$work/calls" || true
    echo "--- stderr"; cat "$work/err"
    failures=$((failures + 1))
  fi
}

# A cache as CMake writes it, of this generator, build type and sources.
cache() {
  printf 'CMAKE_BUILD_TYPE:STRING=%s\nCMAKE_GENERATOR:INTERNAL=%s\nCMAKE_HOME_DIRECTORY:INTERNAL=%s' "$2" "$1" "$3"
}
ln -s repo "$work/link"
configured as-needed build build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/repo")"
configured sources-through-a-link build build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/link")"
configured empty configure
configured no-build.ninja configure CMakeCache.txt "$(cache Ninja Release "$work/repo")"
configured no-cache configure build.ninja ""
configured makefiles configure build.ninja "" CMakeCache.txt "$(cache "Unix Makefiles" Release "$work/repo")"
configured multi-config configure build.ninja "" CMakeCache.txt "$(cache "Ninja Multi-Config" Release "$work/repo")"
configured debug configure build.ninja "" CMakeCache.txt "$(cache Ninja Debug "$work/repo")"
configured no-build-type configure build.ninja "" CMakeCache.txt "$(cache Ninja "" "$work/repo")"
configured other-sources configure build.ninja "" CMakeCache.txt "$(cache Ninja Release "$work/other")"
configured no-sources configure build.ninja "" CMakeCache.txt "CMAKE_GENERATOR:INTERNAL=Ninja
CMAKE_BUILD_TYPE:STRING=Release"

# A configure that fails ends the script with its status, its log's end
# and no build.
: >"$work/calls"
status=0
FAKE_CONFIGURE_STATUS=4 CMAKE_CALLS=$work/calls VYR_BUILD_DIR=$work/configured/failing PATH="$work/bin:$PATH" \
  "$work/repo/scripts/run" >"$work/out" 2>"$work/err" || status=$?
if [ "$status" != 4 ] || [ "$(cat "$work/calls")" != "-S . -B $work/configured/failing -G Ninja -DCMAKE_BUILD_TYPE=Release" ] ||
  [ -s "$work/out" ] || [ "$(head -n 2 "$work/err")" != "building: [up to date]
scripts/run: the build failed; the end of its log:" ]; then
  echo "scripts/run with a failing configure: exit $status (expected 4); cmake's calls:"; cat "$work/calls"
  echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
  failures=$((failures + 1))
fi

[ "$failures" = 0 ] || exit 1
echo "run: the user's --workload, --package, --device and --sdk replace the defaults; every other argument passed on in order; cmake configures only a build directory not configured as it needs"
