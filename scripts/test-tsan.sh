#!/usr/bin/env bash
# Builds the runtime layer's tests under ThreadSanitizer and runs them. Only the rt test target is
# built, so this stays cheap enough for CI. Extra arguments go to ctest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"

jobs=${TARVELO_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"

cmake --preset tsan
cmake --build --preset tsan --target rt_unit_tests -j"$jobs"
ctest --preset tsan --label-regex unit --tests-regex '^unit\.rt_' "$@"
