#!/usr/bin/env bash
# Finds the tests whose outcome depends on timing: runs the tests of one build tree several times
# back to back while every core they use is kept busy by a CPU hog, and optionally pinned to a few
# cores, then says which tests failed in which round. CI does not run it (CI runs each test once).
#
#   scripts/stress.sh [--rounds N] [--tree default|fuzz|asan|tsan] [--cores N] [--jobs J] [--no-hog]
#                     [--out DIR] [-- CTEST-ARGS...]
#
#   --rounds N   rounds of the whole suite (default 3)
#   --tree T     the build tree whose tests run (default "default"; it must be built; "tsan" runs the
#                tests that scripts/test-tsan.sh runs)
#   --cores N    pins the tests and the hogs to the first N CPUs (taskset), as on a 2-core machine
#   --jobs J     tests at a time (default: as many as the CPUs used)
#   --no-hog     no CPU hogs (the suite alone, for comparison)
#   --out DIR    where each round's output and the summary go (default: a new folder under /tmp)
# Also: scripts/test.sh --stress N [the options above]. Arguments after -- go to every ctest.
# The exit status is 1 when any test failed in any round.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$(dirname "$here")"

rounds=3 tree=default cores='' jobs='' hog=1 out=''
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2:?}; shift 2 ;;
    --tree) tree=${2:?}; shift 2 ;;
    --cores) cores=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --no-hog) hog=; shift ;;
    --out) out=${2:?}; shift 2 ;;
    --) shift; break ;;
    -h | --help) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# The CPUs used: the first --cores of those this process may run on, or all of them.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
if [ -n "$cores" ]; then
  [ "$cores" -le ${#cpus[@]} ] || { echo "stress.sh: only ${#cpus[@]} CPUs to pin to" >&2; exit 64; }
  cpus=("${cpus[@]:0:$cores}")
fi
cpu_list=$(IFS=,; echo "${cpus[*]}")
jobs=${jobs:-${#cpus[@]}}

labels="unit|component|system"
[ "$(id -u)" -eq 0 ] || { echo "not root: system tests are skipped" >&2; labels="unit|component"; }
select=(--label-regex "$labels")
[ "$tree" != tsan ] || select=(--label-regex 'unit|component' --tests-regex '^(unit\.rt_|component\.PipeServerTest)')
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || true)}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"

out=${out:-$(mktemp -d "${TMPDIR:-/tmp}/tarvelo-stress-XXXXXX")}
mkdir -p "$out"
hogs=()
stop_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM

if [ -n "$hog" ]; then
  for cpu in "${cpus[@]}"; do
    taskset -c "$cpu" yes >/dev/null &
    hogs+=("$!")
  done
fi
hog_text="no CPU hogs"; [ -z "$hog" ] || hog_text="one CPU hog on each"
echo "stress: $rounds round(s) of the $tree tree's tests, $jobs at a time on CPUs $cpu_list, $hog_text;" \
  "output in $out"

failed_rounds=0
: >"$out/failures"
for (( r = 1; r <= rounds; r++ )); do
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  start=$SECONDS
  set +e
  taskset -c "$cpu_list" ctest --test-dir "$dir" --output-on-failure "${select[@]}" -j"$jobs" "$@" \
    >"$out/round-$r.log" 2>&1
  rc=$?
  set -e
  # "NUMBER:NAME" per failed test; ctest writes it only when some failed.
  failed=()
  if [ -f "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
    mapfile -t failed < <(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log")
  fi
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
