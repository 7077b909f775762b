#!/usr/bin/env bash
# Runs every test of the default build: unit, component and (as root) system tests.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"

cmake --build --preset default
labels="unit|component|system"
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: system tests are skipped" >&2
  labels="unit|component"
fi
ctest --preset default --label-regex "$labels" "$@"
