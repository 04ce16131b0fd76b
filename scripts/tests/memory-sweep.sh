#!/usr/bin/env bash
# Tests scripts/memory-sweep against a stand-in for `vyr-tests` whose
# workloads pass, report a shortage over a step, report one over no step,
# fail otherwise, leave a temporary or another file beside the package,
# outlive the time limit or abort: only the passing run and the shortage over
# a step are "ok", and each run gets the limits, the thread count and the
# cores its grid gives it.
#
#   scripts/tests/memory-sweep.sh [verdicts | grids | cores | time | usage]
#
# verdicts checks the table of the runs, grids the runs each grid makes and
# the limits each run gets (the process grid only as root), cores the CPUs
# each run gets under a CPU mask of the caller's, time the time limit each
# run gets at each load, usage the options' usage errors; all by default.
# The load the sweep reads is a file of the test's (the machine's is
# whatever it is), an idle machine's unless a part says otherwise.
set -euo pipefail
part=${1:-all}
case "$part" in
  all | verdicts | grids | cores | time | usage) ;;
  *) echo "memory-sweep.sh: unknown part $part" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
# The process grid runs the stand-in as nobody, who must reach it: the work
# tree goes in the temporary directory when nobody may search it (a private
# temporary directory keeps every other user out), else in a place of this
# test's own under /tmp, made as the unit tests make theirs
# (src/vyr_support/testing/temporary.hpp): a directory beside a lock in
# root's own directory /tmp/vyr-tests-away, the lock held while this test
# or anything it started runs. A test killed before it removed its tree
# leaves the lock free, and the next test to make a place there (this one
# or a unit test) removes both. When that directory is not root's own
# (another user's, a link, a file), the tree goes in /tmp itself.
away_place() {
  local away=/tmp/vyr-tests-away ended fd pending
  mkdir -m 755 "$away" 2>/dev/null || true
  [ -d "$away" ] && [ ! -L "$away" ] && [ "$(stat -c %u "$away")" = 0 ] &&
    (((8#$(stat -c %a "$away") & 8#22) == 0)) || return 1
  # What ended processes left: a place whose lock is free, and a free lock
  # being made (one is named .pending-XXXXXX until it is held).
  for ended in "$away"/*.lock "$away"/.pending-*; do
    if [ ! -f "$ended" ] || [ -L "$ended" ]; then continue; fi
    { exec {fd}<"$ended"; } 2>/dev/null || continue
    if flock -n -x "$fd"; then
      if [[ $ended == *.lock ]]; then rm -rf -- "${ended%.lock}"; fi
      rm -f -- "$ended"
    fi
    exec {fd}<&-
  done
  # A sweep that finds a lock being made free before this test holds it
  # removes it: the next attempt makes another.
  for _ in 1 2 3; do
    pending=$(mktemp -p "$away" .pending-XXXXXX) || return 1
    exec {held_lock}<"$pending"
    flock -x "$held_lock"
    if mv -T -- "$pending" "$away/p$$-${pending##*-}.lock" 2>/dev/null; then
      work=$away/p$$-${pending##*-}
      lock=$work.lock
      mkdir -m 755 "$work" && return 0
      rm -f -- "$lock"
      return 1
    fi
    exec {held_lock}<&-
  done
  return 1
}
lock=""
if [ "$(id -u)" -ne 0 ] || setpriv --reuid nobody --regid nogroup --clear-groups test -x "${TMPDIR:-/tmp}"; then
  work=$(mktemp -d -p "${TMPDIR:-/tmp}")
elif ! away_place; then
  work=$(mktemp -d -p /tmp)
fi
trap 'rm -rf "$work" ${lock:+"$lock"}' EXIT
chmod 755 "$work"

mkdir -p "$work/src" "$work/sdk"
cat >"$work/src/vyr-tests" <<'TOOL'
#!/bin/bash
# Bash builtins alone before the workload: under a process limit of 2 a
# command of its own would not start.
while [ "$1" != --workload ]; do shift; done
# Another user's run compiles into the kernel cache it is given.
if [ "$EUID" -ne 0 ] && [ -n "${VYR_KERNEL_CACHE-}" ] && ! [ -w "$VYR_KERNEL_CACHE" ]; then
  echo "Error: cannot write the kernel cache $VYR_KERNEL_CACHE" >&2
  exit 1
fi
while read -r -a field; do
  case "${field[*]}" in
    "Max address space"*) v=${field[3]} ;;
    "Max stack size"*) s=${field[3]} ;;
    "Max processes"*) u=${field[2]} ;;
  esac
done </proc/$$/limits
while read -r key value; do [ "$key" != Cpus_allowed_list: ] || cpus=$value; done </proc/$$/status
echo "limits v=$v s=$s u=$u blas=${OPENBLAS_NUM_THREADS-unset} goto=${GOTO_NUM_THREADS-unset} omp=${OMP_NUM_THREADS-unset} uid=$EUID cpus=$cpus" >&2
case "$2" in
  passes) echo "package=out/package.vyrexe tiles=64 hardwareTest=PASS" ;;
  short) printf 'Error: out of memory\n\nCaused by:\n    0: during the compile\n    1: why\n' >&2; exit 1 ;;
  no-step) printf 'Error: cannot start a thread\n' >&2; exit 1 ;;
  no-process) printf 'Error: cannot start a process\n\nCaused by:\n    0: during the compile\n    1: why\n' >&2; exit 1 ;;
  plain) printf 'Error: cannot load OpenBLAS: libopenblas.so.0: file too short\n' >&2; exit 1 ;;
  # The tool writes the package through a dot-named temporary beside it.
  leaves) mkdir out; : >out/package.vyrexe; : >"out/.package.vyrexe.$$-0.partial"; echo "hardwareTest=PASS" ;;
  leaves-other) mkdir out; : >out/package.vyrexe; : >out/core; echo "hardwareTest=PASS" ;;
  no-line) exit 0 ;;
  hangs) exec sleep 30 ;;
  aborts) kill -ABRT $$ ;;
esac
TOOL
chmod 755 "$work/src" "$work/sdk" "$work/src/vyr-tests"
failures=0
echo "0.00 0.00 0.00 1/100 1" >"$work/idle"
# The sweep keeps its logs in its build directory: runs side by side each
# name one of their own (sweep_build_dir) beside the stand-ins.
sweep() {
  VYR_BUILD_DIR=${sweep_build_dir:-$work} OPENBLAS_NUM_THREADS=7 GOTO_NUM_THREADS=7 OMP_NUM_THREADS=7 \
    MEMORY_SWEEP_LOADAVG=${MEMORY_SWEEP_LOADAVG:-$work/idle} scripts/memory-sweep "$@"
}
# The CPUs this test may run on, as the kernel lists them, and the first.
while read -r key value; do [ "$key" != Cpus_allowed_list: ] || my_cpus=$value; done </proc/self/status
first_cpu=${my_cpus%%[-,]*}

if [ "$part" = all ] || [ "$part" = verdicts ]; then
  status=0
  sweep --limits 512 --cores 1 --workloads passes,short,no-process,no-step,plain,leaves,leaves-other,no-line,hangs,aborts \
    --thread-workloads passes --stacks 8 --blas-threads unset --processes none --timeout 2 --jobs 4 \
    >"$work/table" || status=$?
  # The seconds column and the temporary's process id vary: compare the
  # rest, in a fixed order.
  actual=$(awk 'NR > 1 && !/ runs, [0-9]+ wrong$/ { $8 = "-"; sub(/\.[0-9]+-0\.partial$/, ".PID-0.partial", $9); print }' \
    "$work/table" | sort)
  expected=$(sort <<'TABLE'
512 1 8 - - passes 0 - ok package=out/package.vyrexe tiles=64 hardwareTest=PASS
512 1 8 - - short 1 - ok 1: why
512 1 8 - - no-process 1 - ok 1: why
512 1 8 - - no-step 1 - no-step-named Error: cannot start a thread
512 1 8 - - plain 1 - no-shortage-line Error: cannot load OpenBLAS: libopenblas.so.0: file too short
512 1 8 - - leaves 0 - left-.package.vyrexe.PID-0.partial hardwareTest=PASS
512 1 8 - - leaves-other 0 - left-core hardwareTest=PASS
512 1 8 - - no-line 0 - no-PASS-line
512 1 8 - - hangs timeout - time-limit limit 2 s
512 1 8 - - aborts 134 - status-134 limits v=536870912 s=8388608 u=PROCS blas=unset goto=unset omp=unset uid=ME cpus=FIRST
TABLE
)
  expected=${expected//uid=ME/uid=$EUID}
  expected=${expected//u=PROCS/u=$(ulimit -u)}
  expected=${expected//cpus=FIRST/cpus=$first_cpu}
  if [ "$status" != 1 ] || [ "$actual" != "$expected" ] || [ "$(tail -n 1 "$work/table")" != "10 runs, 7 wrong" ]; then
    echo "memory-sweep: exit $status (expected 1), table:"; cat "$work/table"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
    failures=$((failures + 1))
  fi
fi

if [ "$part" = all ] || [ "$part" = grids ]; then
  # The stand-in reports the CPUs it may run on: the first alone, or all.
  processes=none
  if [ "$(id -u)" -eq 0 ]; then processes=2; fi
  status=0
  sweep --limits 256 --cores 1,all --workloads passes --stacks 8,unlimited --blas-threads unset,64 \
    --thread-limits 1024 --thread-workloads passes --processes "$processes" --jobs 2 >"$work/table" || status=$?
  # Each run's limits, as the stand-in saw them, beside its table line.
  actual=$(for log in "$work"/memory-sweep/*.err; do
    name=$(basename "$log" .err)
    echo "$name $(cut -d' ' -f2- "$log")"
  done | sort)
  me=$EUID
  u=$(ulimit -u)
  all=$my_cpus
  expected="1024-1-8-64---passes v=1073741824 s=8388608 u=$u blas=64 goto=unset omp=unset uid=$me cpus=$first_cpu
1024-1-unlimited-----passes v=1073741824 s=unlimited u=$u blas=unset goto=unset omp=unset uid=$me cpus=$first_cpu
1024-1-unlimited-64---passes v=1073741824 s=unlimited u=$u blas=64 goto=unset omp=unset uid=$me cpus=$first_cpu
1024-all-8-64---passes v=1073741824 s=8388608 u=$u blas=64 goto=unset omp=unset uid=$me cpus=$all
1024-all-unlimited-----passes v=1073741824 s=unlimited u=$u blas=unset goto=unset omp=unset uid=$me cpus=$all
1024-all-unlimited-64---passes v=1073741824 s=unlimited u=$u blas=64 goto=unset omp=unset uid=$me cpus=$all
256-1-8-----passes v=268435456 s=8388608 u=$u blas=unset goto=unset omp=unset uid=$me cpus=$first_cpu
256-all-8-----passes v=268435456 s=8388608 u=$u blas=unset goto=unset omp=unset uid=$me cpus=$all"
  runs=8
  if [ "$processes" = 2 ]; then
    nobody=$(id -u nobody)
    expected="--all-8---2-passes v=unlimited s=8388608 u=2 blas=unset goto=unset omp=unset uid=$nobody cpus=$all
--all-8-64-2-passes v=unlimited s=8388608 u=2 blas=64 goto=unset omp=unset uid=$nobody cpus=$all
$expected"
    runs=10
    # Before the process grid, one run of each workload as nobody without
    # limits fills nobody's kernel cache.
    fill=$(cut -d' ' -f2- "$work/memory-sweep/nobody-cache-fill/passes.err" 2>&1)
    if [ "$fill" != "v=unlimited s=8388608 u=$u blas=unset goto=unset omp=unset uid=$nobody cpus=$all" ]; then
      echo "memory-sweep: nobody's kernel cache filled otherwise: $fill"
      failures=$((failures + 1))
    fi
  fi
  expected=$(sort <<<"$expected")
  if [ "$status" != 0 ] || [ "$actual" != "$expected" ] || [ "$(tail -n 1 "$work/table")" != "$runs runs, 0 wrong" ]; then
    echo "memory-sweep: exit $status (expected 0), table:"; cat "$work/table"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
    failures=$((failures + 1))
  fi
fi

if [ "$part" = all ] || [ "$part" = cores ]; then
  # The sweep runs under a mask of this test's CPUs that leaves out the first
  # and, given four or more, the third: "1" is the mask's first CPU, not 0,
  # "2" its first two, which are not neighbours, and a count above the
  # mask's is skipped however many the machine has.
  IFS=, read -r -a ranges <<<"$my_cpus"
  mine=()
  for range in "${ranges[@]}"; do
    for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do mine+=("$cpu"); done
  done
  if [ "${#mine[@]}" -ge 4 ]; then
    mask=("${mine[1]}" "${mine[@]:3}")
  elif [ "${#mine[@]}" -ge 2 ]; then
    mask=("${mine[@]:1}")
  else
    mask=("${mine[0]}")
  fi
  size=${#mask[@]}
  # kernel_list CPU...: those CPUs as the kernel lists them to the stand-in.
  kernel_list() {
    local IFS=, key value
    taskset -c "$*" bash -c 'while read -r key value; do [ "$key" != Cpus_allowed_list: ] || echo "$value"; done </proc/self/status'
  }
  counts=(1)
  for count in 2 "$size" $((size + 1)); do
    [[ " ${counts[*]} " == *" $count "* ]] || counts+=("$count")
  done
  processes=none
  if [ "$(id -u)" -eq 0 ]; then processes=2; fi
  status=0
  (
    IFS=,
    exec taskset -c "${mask[*]}" env VYR_BUILD_DIR="$work" scripts/memory-sweep --limits 256 --cores "${counts[*]},all" \
      --workloads passes --stacks 8,unlimited --blas-threads unset --thread-limits 1024 --thread-workloads passes \
      --processes "$processes"
  ) >"$work/table" || status=$?
  whole=$(kernel_list "${mask[@]}")
  expected=""
  for count in "${counts[@]}"; do
    [ "$count" -le "$size" ] || continue
    expected+="256-$count-8-----passes $(kernel_list "${mask[@]:0:count}")"$'\n'
  done
  expected+="256-all-8-----passes $whole
1024-1-unlimited-----passes $(kernel_list "${mask[0]}")
1024-all-unlimited-----passes $whole"
  if [ "$processes" = 2 ]; then
    expected+="
--all-8---2-passes $whole
nobody-cache-fill/passes $whole"
  fi
  expected=$(sort <<<"$expected")
  actual=$(cd "$work/memory-sweep" && for log in *.err nobody-cache-fill/*.err; do
    [ -e "$log" ] || continue
    echo "${log%.err} $(sed -n 's/.* cpus=//p' -- "$log")"
  done | sort)
  if [ "$status" != 0 ] || [ "$actual" != "$expected" ]; then
    echo "memory-sweep under taskset -c $(IFS=,; echo "${mask[*]}"): exit $status (expected 0), table:"; cat "$work/table"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
    failures=$((failures + 1))
  fi
fi

if [ "$part" = all ] || [ "$part" = time ]; then
  # A run that never ends, under --timeout 2 at each load, given as a
  # multiple of the machine's online CPUs: the limit is 2 s up to a load of
  # one per CPU, then 2 s times the load per CPU, rounded up to whole
  # seconds. The run is ended at its limit, not before.
  # The five runs wait side by side, each with a load and a table of its
  # own, so the part takes its longest limit rather than their sum.
  online=$(getconf _NPROCESSORS_ONLN)
  cases=(0:2 0.5:2 1:2 1.25:3 3:6)
  for case in "${cases[@]}"; do
    per_cpu=${case%%:*}
    awk -v l="$per_cpu" -v c="$online" 'BEGIN { printf "%.2f 1.00 1.00 9/500 77\n", l * c }' >"$work/load-$per_cpu"
    sweep_build_dir=$work/at-$per_cpu
    mkdir "$sweep_build_dir"
    ln -s ../src ../sdk "$sweep_build_dir"
    (
      status=0
      MEMORY_SWEEP_LOADAVG=$work/load-$per_cpu sweep --limits 512 --cores 1 --workloads hangs \
        --thread-workloads hangs --stacks 8 --blas-threads unset --processes none --timeout 2 \
        >"$work/table-$per_cpu" || status=$?
      echo "$status" >"$work/status-$per_cpu"
    ) &
  done
  wait
  unset sweep_build_dir
  for case in "${cases[@]}"; do
    per_cpu=${case%%:*}
    expected=${case#*:}
    status=$(cat "$work/status-$per_cpu")
    line=$(awk 'NR == 2' "$work/table-$per_cpu")
    read -r -a fields <<<"$line"
    if [ "$status" != 1 ] || [ "${fields[6]-}" != timeout ] || [ "${fields[8]-}" != time-limit ] ||
      [ "${fields[*]:9}" != "limit $expected s" ] || ! awk -v s="${fields[7]-}" -v e="$expected" 'BEGIN { exit !(s >= e) }'; then
      echo "memory-sweep at a load of $per_cpu per CPU ($(cat "$work/load-$per_cpu")): exit $status, expected a limit of $expected s:"
      cat "$work/table-$per_cpu"
      failures=$((failures + 1))
    fi
  done
fi

if [ "$part" = all ] || [ "$part" = usage ]; then
  # check EXPECTED-STDERR ARGUMENTS...: a usage error, status 2, no table.
  check() {
    local want_err=$1 status=0
    shift
    sweep "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" != 2 ] || [ "$(cat "$work/err")" != "$want_err" ] || [ -s "$work/out" ]; then
      echo "memory-sweep $*: exit $status (expected 2)"; cat "$work/out" "$work/err"
      echo "--- expected"; printf '%s\n' "$want_err"
      failures=$((failures + 1))
    fi
  }
  for option in --limits --stacks --blas-threads --thread-limits --thread-workloads --processes --jobs; do
    check "memory-sweep: $option needs a value" --cores 1 "$option"
  done
  for value in 0 x 1.5 ""; do
    check "memory-sweep: --limits, --thread-limits and --processes need positive whole numbers, not \"$value\"" \
      --limits "$value"
    check "memory-sweep: --limits, --thread-limits and --processes need positive whole numbers, not \"$value\"" \
      --thread-limits 512,"$value"
    check "memory-sweep: --limits, --thread-limits and --processes need positive whole numbers, not \"$value\"" \
      --processes "$value"
    check "memory-sweep: --stacks needs positive whole numbers or \"unlimited\", not \"$value\"" --stacks 8,"$value"
    check "memory-sweep: --blas-threads needs positive whole numbers or \"unset\", not \"$value\"" \
      --blas-threads "$value"
  done
  check "memory-sweep: --stacks needs positive whole numbers or \"unlimited\", not \"unset\"" --stacks unset
  check "memory-sweep: --blas-threads needs positive whole numbers or \"unset\", not \"unlimited\"" \
    --blas-threads unlimited
  # An argument that is no option is named as unknown, last or not, with or
  # without a word after it: never taken for an option without its value.
  # Each case: the argument named, then the command line.
  for case in "--bogus:--bogus" "--bogus:--cores 1 --bogus" "--bogus:--bogus 512" "512:512" "-v:-v"; do
    read -r -a words <<<"${case#*:}"
    check "memory-sweep: unknown argument ${case%%:*}" "${words[@]}"
  done
fi

[ "$failures" -eq 0 ] || exit 1
echo "memory-sweep: every run judged and given its limits"
