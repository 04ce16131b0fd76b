# shellcheck shell=bash
# Sourced by scripts/run and scripts/test (and the test of both): the plain
# build directory's configure options, and whether a directory is configured
# with them.
#
# Both scripts configure the plain build directory with these very options,
# word for word, so that neither compiles again what the other built: an
# option of one script alone that changed a compile flag (warnings as errors)
# would have every object compiled twice, and ccache would share none.
plain_build_options=(-DCMAKE_BUILD_TYPE=Release -DVYR_WERROR=ON -DVYR_BUILD_FUZZ=ON)

# Whether CMake's value VALUE is true.
cmake_true() {
  case "${1,,}" in
    1 | on | yes | true | y) return 0 ;;
    *) return 1 ;;
  esac
}

# plain_build_configured DIR: whether DIR holds a build.ninja and a cache of
# a Ninja build of this directory's sources with every option of
# plain_build_options: the same value, or for ON any of CMake's words for
# true.
plain_build_configured() {
  local cache=$1/CMakeCache.txt line key option name want
  local -A entries=()
  [ -f "$1/build.ninja" ] && [ -f "$cache" ] || return 1
  # Each entry is KEY:TYPE=VALUE; comments start with "#" or "//".
  while IFS= read -r line; do
    case "$line" in "#"* | "//"* | :* | "") continue ;; esac
    key=${line%%:*}
    [ "$key" = "$line" ] || entries[$key]=${line#*=}
  done <"$cache"
  [ "${entries[CMAKE_GENERATOR]:-}" = Ninja ] && [ -n "${entries[CMAKE_HOME_DIRECTORY]:-}" ] &&
    [ "${entries[CMAKE_HOME_DIRECTORY]}" -ef . ] || return 1
  for option in "${plain_build_options[@]}"; do
    name=${option#-D}
    want=${name#*=}
    name=${name%%=*}
    if [ "$want" = ON ]; then
      cmake_true "${entries[$name]:-}" || return 1
    else
      [ "${entries[$name]:-}" = "$want" ] || return 1
    fi
  done
}
