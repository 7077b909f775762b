#!/usr/bin/env bash
# The road's benchmark table, measured in one run on this machine (root; builds nothing: run it
# after `cmake --build --preset default`). Writes bench/road/results.md, which the README links.
#
#   scripts/bench.sh [--seconds 5] [--rounds 1] [--build build] [--out FILE] [--no-external]
#
# See bench/road/road_bench.py for what each row measures.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec python3 "$here/../bench/road/road_bench.py" "$@"
