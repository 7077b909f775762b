#!/usr/bin/env bash
# demo_script_test.sh REPO BUILD: runs scripts/demo.sh twice, whole and interrupted after it has
# connected, and checks that each run leaves no namespace, resolver folder, wireguard-go socket,
# process or working folder behind. Exit 77 (skipped) when not root.
set -uo pipefail
repo=$1 build=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
for tool in ip wg wireguard-go curl nc python3 setsid; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/demo-script-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Anything of the run with world id $1 whose working folders lie under $2.
leftovers() {
  local id=$1 tmp=$2 found=() p
  while read -r ns _; do
    [[ $ns == road-*-"$id" ]] && found+=("namespace $ns")
  done < <(ip netns list)
  for p in /etc/netns/road-*-"$id" /run/wireguard/rw?"$id".sock; do [ -e "$p" ] && found+=("$p"); done
  for p in /proc/[0-9]*; do
    if grep -qsF "$tmp" "$p/cmdline" "$p/environ"; then found+=("process ${p#/proc/}: $(tr '\0' ' ' <"$p/cmdline")"); fi
  done
  [ -z "$(ls -A "$tmp")" ] || found+=("folder $(ls -A "$tmp")")
  printf '%s\n' "${found[@]}"
}

# A whole run: every step, in order, and nothing left.
mkdir "$work/whole"
out=$(TMPDIR=$work/whole DEMO_FILE_MB=4 ROAD_BUILD=$build "$repo/scripts/demo.sh" 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || fail "the whole run ended with $rc"
steps=$(grep -oE '^\[ ?[0-9]+\] [a-z]+' <<<"$out" | awk '{ print $NF }' | tr '\n' ' ')
[ "$steps" = "world service login nodes smart fetch udp status global fetch disconnect restored " ] ||
  fail "steps were: $steps"
grep -q 'connected to Frankfurt (Corvanta)' <<<"$out" || fail "smart mode did not connect through the Corvanta gateway"
grep -q 'connected to Amsterdam (WireGuard)' <<<"$out" || fail "global mode did not connect through WireGuard"
[ "$(grep -c 'sha256 matches' <<<"$out")" -eq 2 ] || fail "not both fetches arrived whole"
id=$(sed -n 's/.*console mode in road-c-\([0-9]*\) .*/\1/p' <<<"$out")
left=$(leftovers "${id:-none}" "$work/whole")
[ -z "$left" ] || fail "the whole run left: $left"

# Interrupted (Ctrl+C reaches the whole foreground group) while connected in smart mode.
mkdir "$work/cut"
set -m  # the demo in a process group of its own, with SIGINT not ignored
TMPDIR=$work/cut DEMO_FILE_MB=4 ROAD_BUILD=$build "$repo/scripts/demo.sh" >"$work/cut.out" 2>&1 &
pid=$!
set +m
for _ in $(seq 3000); do  # up to 150 s: a busy machine sets the world up slowly
  grep -q '^\[ 5\] smart' "$work/cut.out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -INT -- "-$pid"
wait "$pid"
rc=$?
cat "$work/cut.out"
[ $rc -eq 130 ] || fail "the interrupted run ended with $rc, not 130"
grep -q '^\[ 5\] smart .*connected' "$work/cut.out" || fail "the interrupted run had not connected"
grep -q 'restored' "$work/cut.out" && fail "the interrupted run went on to the end"
id=$(sed -n 's/.*console mode in road-c-\([0-9]*\) .*/\1/p' "$work/cut.out")
left=$(leftovers "${id:-none}" "$work/cut")
[ -z "$left" ] || fail "the interrupted run left: $left"

[ $failures -eq 0 ] && echo "demo script: both runs clean"
exit $(( failures > 0 ))
