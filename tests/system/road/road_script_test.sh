#!/usr/bin/env bash
# road_script_test.sh REPO BUILD: what scripts/lib/road.sh may remove. It refuses a folder that
# holds anything else and a `down` on a folder without a world's marker; a start that fails on a
# name someone else made removes nothing of theirs; a world whose owner ended without taking it
# down is taken down by the next start; two worlds never share an id. Exit 77 (skipped) when not
# root.
set -uo pipefail
repo=$1 build=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
for tool in ip wg wireguard-go curl python3 setsid; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/road-script-test-XXXXXX)
# A registry of worlds of its own: nothing here looks at or takes down another run's worlds.
export ROAD_REGISTRY=$work/registry ROAD_BUILD=$build ROAD_FILE_MB=1
road=$repo/scripts/lib/road.sh
owner_pid=
foreign_id=
cleanup() {
  [ -z "$owner_pid" ] || kill "$owner_pid" 2>/dev/null
  local d
  for d in "$work"/*/; do
    [ -f "$d/.road-world" ] || [ -f "$d/road.env" ] && bash "$road" down "$d" >/dev/null 2>&1
  done
  if [ -n "$foreign_id" ]; then
    ip netns del "road-c-$foreign_id" 2>/dev/null
    rm -rf "/etc/netns/road-c-$foreign_id"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Everything a world with id $1 has on the machine: its namespaces, /etc/netns folders, sockets.
traces() {
  local id=$1 ns p
  while read -r ns _; do [[ $ns == road-*-"$id" ]] && echo "namespace $ns"; done < <(ip netns list)
  for p in /etc/netns/road-*-"$id" /run/wireguard/rw?"$id".sock; do [ -e "$p" ] && echo "$p"; done
}
world_id() { cat "$1/.road-world" 2>/dev/null; }

# Folders it must not take over: nothing in them changes, and no world is registered.
mkdir -p "$work/full/sub" && echo keep >"$work/full/file" && echo keep >"$work/full/sub/file"
echo keep >"$work/plain-file"
ln -s "$work/full" "$work/link"
for target in full plain-file link; do
  before=$(cd "$work" && find full plain-file link -printf '%p %y %m %s\n' | sort)
  out=$(bash "$road" up "$work/$target" 2>&1) && fail "up accepted $target: $out"
  after=$(cd "$work" && find full plain-file link -printf '%p %y %m %s\n' | sort)
  [ "$before" = "$after" ] || fail "up on $target changed it: $(diff <(echo "$before") <(echo "$after"))"
done
[ -z "$(ls -A "$ROAD_REGISTRY" 2>/dev/null)" ] || fail "a refused start left a registry entry: $(ls -A "$ROAD_REGISTRY")"

# `down` on a folder that is no world: refused, nothing removed.
out=$(bash "$road" down "$work/full" 2>&1) && fail "down accepted a folder without a marker: $out"
[ -f "$work/full/file" ] && [ -f "$work/full/sub/file" ] || fail "down removed files of a folder that is no world"

# A start whose names exist already (made by someone else): it fails and leaves them all.
for (( i = 0; i < 100; i++ )); do
  foreign_id=$(( $(od -An -N4 -tu4 /dev/urandom) % 100000000 ))
  [ -z "$(traces "$foreign_id")" ] && break
done
ip netns add "road-c-$foreign_id" || fail "cannot make the foreign namespace"
mkdir -p "/etc/netns/road-c-$foreign_id" && echo keep >"/etc/netns/road-c-$foreign_id/resolv.conf"
out=$(ROAD_ID=$foreign_id bash "$road" up "$work/w-collide" 2>&1) && fail "up started over a foreign namespace: $out"
ip netns list | grep -qw "road-c-$foreign_id" || fail "the failed start deleted the foreign namespace"
[ -f "/etc/netns/road-c-$foreign_id/resolv.conf" ] || fail "the failed start deleted the foreign /etc/netns folder"
[ ! -e "$work/w-collide" ] || fail "the failed start left its folder"
[ ! -e "$ROAD_REGISTRY/$foreign_id" ] || fail "the failed start left its registry entry"
# An id that is taken in the registry is refused before anything is made.
mkdir -p "$ROAD_REGISTRY/$foreign_id"
out=$(ROAD_ID=$foreign_id bash "$road" up "$work/w-taken" 2>&1) && fail "up took an id that is registered: $out"
grep -q "is taken" <<<"$out" || fail "a taken id was not named as such: $out"
[ -d "$ROAD_REGISTRY/$foreign_id" ] || fail "the refused start removed the other registry entry"
rmdir "$ROAD_REGISTRY/$foreign_id"
ip netns del "road-c-$foreign_id"; rm -rf "/etc/netns/road-c-$foreign_id"; foreign_id=

# A world whose owner ended without `down`: the next start takes it down, and only it.
sleep 1000 &
owner_pid=$!
out=$(ROAD_OWNER=$owner_pid bash "$road" up "$work/w-stale" 2>&1) || fail "the first world did not start: $out"
stale_id=$(world_id "$work/w-stale")
[ -n "$stale_id" ] && [ -n "$(traces "$stale_id")" ] || fail "the first world has no marker or no namespaces"
stale_pids=$(awk '{ print $2 }' "$work/w-stale/pids" 2>/dev/null)
out=$(bash "$road" up "$work/w-kept" 2>&1) || fail "the second world did not start: $out"
kept_id=$(world_id "$work/w-kept")
out=$(ROAD_OWNER=$$ bash "$road" up "$work/w-next" 2>&1) || fail "the third world did not start: $out"
next_id=$(world_id "$work/w-next")
[ -d "$work/w-stale" ] && [ -n "$(traces "$stale_id")" ] || fail "a world was taken down while its owner ran"
kill "$owner_pid"; wait "$owner_pid" 2>/dev/null; owner_pid=
out=$(bash "$road" up "$work/w-last" 2>&1) || fail "the fourth world did not start: $out"
last_id=$(world_id "$work/w-last")
grep -q "taking down world $stale_id" <<<"$out" || fail "the start did not say it took down the stale world: $out"
[ -z "$(traces "$stale_id")" ] || fail "the stale world is still there: $(traces "$stale_id")"
[ ! -e "$work/w-stale" ] || fail "the stale world's folder is still there"
for pid in $stale_pids; do
  if [ -e "/proc/$pid" ] && grep -qsF "$work/w-stale" "/proc/$pid/cmdline"; then fail "process $pid of the stale world runs"; fi
done
for w in kept next last; do
  [ -f "$work/w-$w/.road-world" ] && [ -n "$(traces "$(world_id "$work/w-$w")")" ] || fail "world $w was taken down with the stale one"
done
ids=$(printf '%s\n' "$stale_id" "$kept_id" "$next_id" "$last_id" | sort -u | grep -c .)
[ "$ids" -eq 4 ] || fail "worlds shared an id: $stale_id $kept_id $next_id $last_id"

# `down` removes each world whole, and its registry entry.
for w in kept next last; do
  id=$(world_id "$work/w-$w")
  bash "$road" down "$work/w-$w" || fail "down of world $w failed"
  [ -z "$(traces "$id")" ] || fail "down left $(traces "$id")"
  [ ! -e "$work/w-$w" ] || fail "down left the folder of world $w"
done
[ -z "$(ls -A "$ROAD_REGISTRY")" ] || fail "registry entries are left: $(ls -A "$ROAD_REGISTRY")"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "road.sh removes only what it made"
