#!/usr/bin/env bash
# Runs every test, as CI does:
#   - the check for values that g++ 12 destroys twice inside co_await expressions;
#   - the runtime's and the pipe server's tests under ThreadSanitizer;
#   - one clang tree with AddressSanitizer and UndefinedBehaviorSanitizer, built once for both:
#     every fuzz target briefly over its corpus, then the unit, component and (as root) system
#     tests;
#   - the unit, component and system tests of the default build, whose summary comes last;
#   - a check that the tests left the host as they found it: /var/lib/tarvelo, /run/tarvelo,
#     /etc/resolv.conf, the routes and policy rules, the network links, the network namespaces and
#     /etc/netns. It runs however the script ends (a failed phase, an interrupt), and the script's
#     status stays that of the failure; a change it finds fails a run that had passed.
# Extra arguments go to the last ctest.
#
#   scripts/test.sh --stress N [OPTIONS]   runs one tree's tests N times on a machine kept busy
#                                          instead (scripts/stress.sh; --help there)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"
if [ "${1:-}" = --stress ]; then
  shift
  exec "$here/stress.sh" --rounds "${1:?--stress needs a number of rounds}" "${@:2}"
fi
jobs=${TARVELO_JOBS:-$(nproc)}
# Tests at a time: twice the CPUs, as most tests wait on timers, peers and namespaces' daemons more
# than they compute (the ones that build a world of their own run alone).
test_jobs=${TARVELO_TEST_JOBS:-$((2 * jobs))}
started=$SECONDS
phase() { echo "== $1 (at ${SECONDS}s, $((SECONDS - started))s since the start of the tests)"; }

# shellcheck source=lib/host-state.sh
source "$here/lib/host-state.sh"
host_before=$(mktemp)
host_recorded=''
# On the way out, however the script ends: the host check (once the record is made), then the
# record goes. A failing status stays as it was; a change on the host fails a run that passed.
finish() {
  local status=$?
  trap - EXIT
  if [ -n "$host_recorded" ]; then
    phase "the host as the tests found it"
    if ! host_state_check "$host_before" && [ "$status" -eq 0 ]; then status=1; fi
  fi
  rm -f "$host_before"
  [ "$status" -ne 0 ] || phase "done"
  exit "$status"
}
trap finish EXIT
host_state_record "$host_before"
host_recorded=1

labels="unit|component|system"
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: system tests are skipped" >&2
  labels="unit|component"
fi

phase "default build and the co_await check"
cmake --build --preset default -j"$jobs"
python3 "$here/check-coawait-temporaries.py"

phase "ThreadSanitizer"
"$here/test-tsan.sh"

# The sanitizer tree: the fuzz targets and the tests share its libraries (benchmarks are not built).
phase "sanitizer build"
# shellcheck source=lib/configure.sh
source "$here/lib/configure.sh"
tarvelo_configure fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"
phase "fuzzing"
FUZZ_SECONDS=${FUZZ_SECONDS:-15} "$here/fuzz.sh"
phase "tests under ASan and UBSan"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || true)}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset fuzz --label-regex "$labels" -j"$test_jobs"

phase "tests of the default build"
ctest --preset default --label-regex "$labels" -j"$test_jobs" "$@"
