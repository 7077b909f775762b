#!/usr/bin/env bash
# Runs every test: the runtime's tests under ThreadSanitizer, the libFuzzer targets briefly over
# their corpora, then the unit, component and (as root) system tests of the default build, whose
# summary comes last.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"

cmake --build --preset default

"$here/test-tsan.sh"
FUZZ_SECONDS=${FUZZ_SECONDS:-15} "$here/fuzz.sh"

labels="unit|component|system"
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: system tests are skipped" >&2
  labels="unit|component"
fi
ctest --preset default --label-regex "$labels" "$@"
