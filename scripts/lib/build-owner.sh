# shellcheck shell=bash
# Sourced by scripts/run and scripts/test: a build directory that another
# user owns stops the script before anything is installed or built.
#
# The scripts run as the user the clone belongs to (scripts/bootstrap calls
# sudo itself). What a script run as root in the clone made is root's, and
# CMake or ninja would then fail in words that name neither the owner nor
# the fix ("Unable to (re)create the private pkgRedirects directory").

# refuse_others_build_dir SCRIPT DIR [LOG]: when DIR, or the file LOG in it,
# is there and this user may not write it because another user owns it,
# says so as SCRIPT with the owner and the command that gives DIR back, and
# exits with status 1. Any other reason is left to the caller.
refuse_others_build_dir() {
  local script=$1 dir=$2 log=${3:-} what owned owner me chown_to name
  if [ -e "$dir" ] && ! [ -w "$dir" ]; then
    what="in the build directory $dir" owned=$dir
  elif [ -n "$log" ] && [ -e "$log" ] && ! [ -w "$log" ]; then
    what="the build log $log" owned=$log
  else
    return 0
  fi
  [ "$(stat -c %u -- "$owned")" != "$(id -u)" ] || return 0
  owner=$(stat -c %U -- "$owned")
  if [ "$owner" = UNKNOWN ]; then owner="uid $(stat -c %u -- "$owned")"; else owner="user \"$owner\""; fi
  if name=$(id -un 2>/dev/null); then me="user \"$name\"" chown_to="$name:"; else me="uid $(id -u)" chown_to=$(id -u); fi
  echo "$script: cannot write $what: it is owned by $owner, not by $me" >&2
  echo "$script: the scripts run as the user the clone belongs to; to give $dir back: sudo chown -R $chown_to $dir" >&2
  exit 1
}
