#!/usr/bin/env bash
# Builds the tests of the concurrent core under ThreadSanitizer and runs them: the runtime layer,
# the pipe server with its pinned connections (alone and as the service wires it), and the log's
# limits (every thread that logs counts its lines in them without a lock). Only these test targets
# are built, so this stays cheap enough for CI. Extra arguments go to ctest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"

jobs=${TARVELO_JOBS:-$(nproc)}
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"

# CI's tree (TARVELO_CI=1) has line tables only, which is all the reports need.
preset=tsan
[ -z "${TARVELO_CI:-}" ] || preset=ci-tsan
# shellcheck source=lib/configure.sh
source "$here/lib/configure.sh"
tarvelo_configure "$preset" >/dev/null
cmake --build --preset tsan --target rt_unit_tests ipc_component_tests common_unit_tests -j"$jobs"
ctest --preset tsan --label-regex 'unit|component' --tests-regex '^(unit\.rt_|unit\.Log(SiteLimit|LineLimit|RateLimit)\.|component\.PipeServerTest)' -j"$jobs" "$@"
