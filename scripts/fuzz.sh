#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, ASan+UBSan) and runs each over its corpus for a short
# while: FUZZ_SECONDS each (default 20). New inputs found are kept in a scratch folder, not the corpus.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"
seconds=${FUZZ_SECONDS:-20}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
while IFS='=' read -r name corpus; do
  [ -n "$name" ] || continue
  exe=$(find build-fuzz -type f -name "$name" -perm -u+x | head -n 1)
  mkdir -p "$scratch/$name"
  echo "fuzzing $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       "$scratch/$name" "$corpus" >"$scratch/$name.log" 2>&1; then
    echo "fuzzer $name failed:" >&2
    tail -n 40 "$scratch/$name.log" >&2
    failed=1
  fi
done < build-fuzz/fuzzers.txt
exit $failed
