#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, ASan+UBSan; the "fuzz" tree, which also holds the
# sanitizer build of the tests) and runs each over its corpus for a short while: FUZZ_SECONDS
# each (default 20), as many at a time as there are CPUs. New inputs found are kept in a scratch
# folder, not in the corpus.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"
seconds=${FUZZ_SECONDS:-20}
jobs=${TARVELO_JOBS:-$(nproc)}
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || true)}"

# shellcheck source=lib/configure.sh
source "$here/lib/configure.sh"
tarvelo_configure fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets -j"$jobs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run_one() {  # name corpus
  local name=$1 corpus=$2 exe
  exe=$(find build-fuzz -type f -name "$name" -perm -u+x | head -n 1)
  mkdir -p "$scratch/$name"
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       "$scratch/$name" "$corpus" >"$scratch/$name.log" 2>&1; then
    echo "fuzzed $name for ${seconds}s"
  else
    echo "fuzzer $name failed:" >&2
    tail -n 40 "$scratch/$name.log" >&2
    return 1
  fi
}
export -f run_one
export scratch seconds

# Each fuzzer is one process with one thread: they run side by side.
tr '=' ' ' < build-fuzz/fuzzers.txt | grep -v '^$' | xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1"'
