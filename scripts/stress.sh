#!/usr/bin/env bash
# Finds the tests whose outcome depends on timing: runs the tests of one build tree several times
# back to back while the machine is kept busy, and optionally pinned to a few cores, then says which
# tests failed in which round. CI does not run it (CI runs each test once).
#
#   scripts/stress.sh [--rounds N] [--tree default|fuzz|asan|tsan] [--cores N] [--jobs J] [--no-hog]
#                     [--others fuzz|suite] [--out DIR] [-- CTEST-ARGS...]
#
#   --rounds N   rounds of the whole suite (default 3)
#   --tree T     the build tree whose tests run (default "default"; it must be built; "tsan" runs the
#                tests that scripts/test-tsan.sh runs)
#   --cores N    pins the tests and the hogs to the first N CPUs (taskset), as on a 2-core machine
#   --jobs J     tests at a time (default: as many as the CPUs used)
#   --no-hog     no CPU hogs on the tests' CPUs (the suite alone, for comparison)
#   --others L   keeps the CPUs that --cores leaves out busy with heavy work, as another job on the
#                same machine would: "fuzz" runs the sanitizer-built fuzz targets (the fuzz tree,
#                built) one after another on each of them; "suite" runs the unit and component tests
#                of another tree (the fuzz tree's, or the default tree's when the fuzz tree's are the
#                ones measured) in a loop on all of them. Caches, memory bandwidth and the scheduler
#                are shared even when CPUs are not. Usually with --no-hog.
#   --out DIR    where each round's output and the summary go (default: a new folder under /tmp)
# Also: scripts/test.sh --stress N [the options above]. Arguments after -- go to every ctest.
# The exit status is 1 when any test failed in any round.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"

rounds=3 tree=default cores='' jobs='' hog=1 out='' others=''
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2:?}; shift 2 ;;
    --tree) tree=${2:?}; shift 2 ;;
    --cores) cores=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --no-hog) hog=; shift ;;
    --others) others=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --) shift; break ;;
    -h | --help) sed -n '2,24p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "stress.sh: unknown option $1 (--help lists them)" >&2; exit 64 ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "stress.sh: --rounds needs a positive number" >&2; exit 64; }

case $tree in
  default | fuzz | asan | tsan) ;;
  *) echo "stress.sh: no tree $tree (default, fuzz, asan or tsan)" >&2; exit 64 ;;
esac
dir=build; [ "$tree" = default ] || dir=build-$tree
[ -f "$dir/CTestTestfile.cmake" ] || { echo "stress.sh: $dir is not configured and built" >&2; exit 1; }
case $others in
  '') ;;
  fuzz) [ -f build-fuzz/fuzzers.txt ] || { echo "stress.sh: --others fuzz needs the fuzz tree built" >&2; exit 1; } ;;
  suite)
    others_dir=build-fuzz; [ "$dir" != build-fuzz ] || others_dir=build
    [ -f "$others_dir/CTestTestfile.cmake" ] || { echo "stress.sh: --others suite needs $others_dir built" >&2; exit 1; } ;;
  *) echo "stress.sh: --others takes fuzz or suite" >&2; exit 64 ;;
esac

# The CPUs used: the first --cores of those this process may run on, or all of them.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
if [ -n "$cores" ]; then
  [ "$cores" -le ${#cpus[@]} ] || { echo "stress.sh: only ${#cpus[@]} CPUs to pin to" >&2; exit 64; }
  cpus=("${cpus[@]:0:$cores}")
fi
cpu_list=$(IFS=,; echo "${cpus[*]}")
# The CPUs left out, for --others.
mapfile -t other_cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }' | grep -vxF -f <(printf '%s\n' "${cpus[@]}") || true)
if [ -n "$others" ] && [ ${#other_cpus[@]} -eq 0 ]; then
  echo "stress.sh: --others needs CPUs that --cores leaves out" >&2
  exit 64
fi
other_list=$(IFS=,; echo "${other_cpus[*]}")
jobs=${jobs:-${#cpus[@]}}

labels="unit|component|system"
[ "$(id -u)" -eq 0 ] || { echo "not root: system tests are skipped" >&2; labels="unit|component"; }
select=(--label-regex "$labels")
[ "$tree" != tsan ] || select=(--label-regex 'unit|component' --tests-regex '^(unit\.rt_|unit\.Log(SiteLimit|LineLimit|RateLimit)\.|component\.PipeServerTest)')
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || true)}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"

out=${out:-$(mktemp -d "${TMPDIR:-/tmp}/tarvelo-stress-XXXXXX")}
mkdir -p "$out"
hogs=()
stop_hogs() {
  local pid
  # A load of --others is a process group of its own (its pid is the group's): the whole group goes.
  for pid in "${hogs[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
  [ -z "${load_scratch:-}" ] || rm -rf "$load_scratch"
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM

if [ -n "$hog" ]; then
  for cpu in "${cpus[@]}"; do
    taskset -c "$cpu" yes >/dev/null &
    hogs+=("$!")
  done
fi
load_scratch=''
# Each load runs in a session (and process group) of its own, so that the whole of it is stopped.
fuzz_load() {  # cpu: every fuzz target over its corpus for a minute, in turn, until stopped
  local cpu=$1 name corpus exe
  while :; do
    while read -r name corpus; do
      [ -n "$name" ] || continue
      exe=$(find build-fuzz -type f -name "$name" -perm -u+x | head -n 1)
      mkdir -p "$load_scratch/$cpu-$name"
      taskset -c "$cpu" "$exe" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
        "$load_scratch/$cpu-$name" "$corpus" >/dev/null 2>&1 || true
    done < <(tr '=' ' ' <build-fuzz/fuzzers.txt)
  done
}
suite_load() {  # the other tree's unit and component tests, again and again
  while :; do
    taskset -c "$other_list" ctest --test-dir "$others_dir" --label-regex 'unit|component' \
      -j"$other_count" >/dev/null 2>&1 || true
  done
}
if [ "$others" = fuzz ]; then
  load_scratch=$(mktemp -d)
  export load_scratch
  export -f fuzz_load
  for cpu in "${other_cpus[@]}"; do
    # shellcheck disable=SC2016  # expanded by the inner shell
    setsid bash -c 'fuzz_load "$0"' "$cpu" &
    hogs+=("$!")
  done
elif [ "$others" = suite ]; then
  export other_list others_dir other_count=${#other_cpus[@]}
  export -f suite_load
  setsid bash -c suite_load &
  hogs+=("$!")
fi
hog_text="no CPU hogs"; [ -z "$hog" ] || hog_text="one CPU hog on each"
[ -z "$others" ] || hog_text="$hog_text; the $others load on CPUs $other_list"
echo "stress: $rounds round(s) of the $tree tree's tests, $jobs at a time on CPUs $cpu_list, $hog_text;" \
  "output in $out"

failed_rounds=0
: >"$out/failures"
for (( r = 1; r <= rounds; r++ )); do
  start=$SECONDS
  set +e
  taskset -c "$cpu_list" ctest --test-dir "$dir" --output-on-failure "${select[@]}" -j"$jobs" "$@" \
    >"$out/round-$r.log" 2>&1
  rc=$?
  set -e
  # The failed tests as this round's ctest listed them (the tree's record of the last failures is
  # shared with any other ctest run in the same tree meanwhile).
  mapfile -t failed < <(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$out/round-$r.log" |
    sed -n 's/^[[:space:]]*[0-9]\{1,\} - \(.*\) ([^()]*)$/\1/p')
  if [ $rc -ne 0 ] && [ ${#failed[@]} -eq 0 ]; then failed=("(ctest ended with $rc; see round-$r.log)"); fi
  summary=$(grep -E '^[0-9]+% tests passed' "$out/round-$r.log" || echo "no summary")
  echo "round $r: $summary ($((SECONDS - start))s)"
  for name in "${failed[@]}"; do
    echo "  failed: $name"
    printf '%s\t%s\n' "$r" "$name" >>"$out/failures"
  done
  [ ${#failed[@]} -eq 0 ] || failed_rounds=$((failed_rounds + 1))
done
stop_hogs

{
  echo "tree $tree, $rounds round(s), CPUs $cpu_list, $hog_text, -j$jobs"
  if [ -s "$out/failures" ]; then
    echo "failing tests (rounds failed of $rounds):"
    cut -f2 "$out/failures" | sort | uniq -c | sort -rn | awk '{ c = $1; $1 = ""; printf "  %s x%s\n", substr($0, 2), c }'
  else
    echo "no test failed"
  fi
} | tee "$out/summary"
[ "$failed_rounds" -eq 0 ]
