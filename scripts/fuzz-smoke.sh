#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, ASan/UBSan; the "fuzz" preset) and runs each briefly over
# its committed corpus. TARVELO_FUZZ_SECONDS sets the time per target (default 20).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"

seconds=${TARVELO_FUZZ_SECONDS:-20}
cmake --preset fuzz -DTARVELO_FUZZ_SECONDS="$seconds" >/dev/null
# Only the fuzz targets: the rest of the tree is built and tested by the default preset.
targets=$(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p')
if [ -z "$targets" ]; then
  echo "no fuzz targets" >&2
  exit 0
fi
# shellcheck disable=SC2086
cmake --build build-fuzz -j4 --target $targets
ctest --test-dir build-fuzz --label-regex '^fuzz$' --output-on-failure
