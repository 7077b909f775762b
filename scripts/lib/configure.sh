# shellcheck shell=bash
# tarvelo_configure PRESET [CMAKE-ARGS...]: configures a build tree from its preset, through ccache
# when it is installed (TARVELO_CCACHE=0 leaves it out). Sourced by the scripts that build.
tarvelo_configure() {
  local preset=$1 launcher=()
  shift
  if [ "${TARVELO_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake --preset "$preset" "${launcher[@]}" "$@"
}
