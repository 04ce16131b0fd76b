#!/usr/bin/env bash
# Tests that scripts/tsan checks its suppressions' reach before its suite:
# the races planted in parallel_map bodies must each be reported, run with
# the suppressions the suite runs with, or it fails naming the planted race
# and runs no suite. The script runs as a copy, with a bootstrap and cmake
# that succeed and stand-in test executables that record their filter and
# options and report the planted race as $PLANTED says: "reported", "other"
# (a report of another race) or "silent".
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/repo/scripts" "$work/bin" "$work/build-tsan/src"
cp scripts/tsan scripts/tsan.supp "$work/repo/scripts/"
export VYR_TSAN_BUILD_DIR=$work/build-tsan
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/bootstrap"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
cat >"$work/stand-in" <<'EOF'
#!/bin/sh
filter=
for argument in "$@"; do
  case "$argument" in --gtest_filter=*) filter=${argument#--gtest_filter=} ;; esac
done
echo "${0##*/} $filter|$TSAN_OPTIONS" >>"$WORK/calls"
case "$filter/$PLANTED" in
  PlantedRace.*/reported)
    printf 'WARNING: ThreadSanitizer: data race (pid=1)\n  Location is global '"'"'planted_counter'"'"'\n'
    exit 66 ;;
  PlantedRace.*/other)
    printf 'WARNING: ThreadSanitizer: data race (pid=1)\n  Location is global '"'"'another_counter'"'"'\n'
    exit 66 ;;
esac
exit 0
EOF
chmod +x "$work/repo/scripts"/* "$work/bin"/* "$work/stand-in"
for executable in vyr_support_tests vyr_codegen_tests vyr_elf_tests vyr_driver_tests vyr_e2e_test_tests \
  vyr_sim_card_tests; do
  cp "$work/stand-in" "$work/build-tsan/src/$executable"
done

failures=0
planted=(PlantedRace.DISABLED_InAMapsBody PlantedRace.DISABLED_InAFallibleMapsBody)
options="suppressions=$work/repo/scripts/tsan.supp"
# run PLANTED: runs the copy with the stand-ins reporting as PLANTED says.
run() {
  status=0
  rm -f "$work/calls"
  WORK=$work PLANTED=$1 PATH="$work/bin:$PATH" "$work/repo/scripts/tsan" </dev/null >"$work/out" 2>"$work/err" ||
    status=$?
  calls=$(cut -d'|' -f1 "$work/calls" 2>/dev/null || true)
}
report() {
  echo "tsan with the planted race $1"
  echo "--- calls"; printf '%s\n' "$calls"; echo "--- stderr"; cat "$work/err"
  failures=$((failures + 1))
}

# Reported: both planted races run first, then every suite, all with the
# suite's suppressions.
run reported
first=$(printf 'vyr_support_tests %s\n' "${planted[@]}")
if [ "$status" != 0 ] || [ "$(sed -n 1,2p <<<"$calls")" != "$first" ] ||
  [ "$(wc -l <<<"$calls")" -lt 10 ]; then
  report "reported: exit $status, the planted races not run first or the suite not run"
fi
if [ "$(cut -d'|' -f2 "$work/calls" | grep -c -v -F "$options" || true)" != 0 ]; then
  report "reported: a run without $options"
fi

# Not reported, or another race reported instead: the first planted race
# fails the script, and nothing runs after it.
for how in silent other; do
  run "$how"
  exit_status=0
  [ "$how" = silent ] || exit_status=66
  want="tsan: the race planted in PlantedRace.DISABLED_InAMapsBody was not reported (exit $exit_status): \
scripts/tsan.supp hides races in parallel bodies"
  if [ "$status" != 1 ] || [ "$calls" != "vyr_support_tests PlantedRace.DISABLED_InAMapsBody" ] ||
    [ "$(tail -n 1 "$work/err")" != "$want" ]; then
    report "$how: exit $status (expected 1)"
    echo "--- expected last line"; echo "$want"
  fi
done

[ "$failures" = 0 ] || exit 1
echo "tsan: a planted race that is not reported fails the script before its suite"
