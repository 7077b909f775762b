#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine (as root), fetches the
# third-party sources that are compiled with the project (lwIP, BLAKE3), then configures and builds.
# TARVELO_CI=1: the build CI needs (see below).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
cd "$top"

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh installs Debian packages and must run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# Another package manager may be at work (a fresh machine's upgrades at boot, a second set-up):
# each lock it holds is waited for, at most this long, and the wait is said.
lock_wait=600
# What set-up says about its waits goes to its own standard error (descriptor 4), also while a
# command's errors are being held back to be read.
exec 4>&2

# Runs a command again, once a second, while it fails only because another process holds a lock it
# needs and does not wait for itself ("... is locked by another process", "Could not get lock ..."):
# debconf's database, the package lists' lock of `apt-get update` and the downloads' lock
# (/var/cache/apt/archives/lock) of `apt-get install`: apt's time limit covers dpkg's locks only,
# and without it an install of something not yet downloaded fails at once. Any other failure, or
# one after $lock_wait seconds, ends the set-up with the command's errors.
until_unlocked() {
  local deadline=$((SECONDS + lock_wait)) errors said=""
  while true; do
    { errors=$("$@" 2>&1 1>&3 3>&-) && break; } 3>&1
    if ! grep -qE 'is locked by another process|Could not get lock' <<<"$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      [ -z "$errors" ] || printf '%s\n' "$errors" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "setup.sh: waiting (at most $((lock_wait / 60)) minutes) for a lock another process holds:" \
        "$(grep -m1 -E 'is locked by another process|Could not get lock' <<<"$errors")" >&4
      said=1
    fi
    sleep 1
  done
  [ -z "$errors" ] || printf '%s\n' "$errors" >&2
  [ -z "$said" ] || echo "setup.sh: got the lock, going on" >&4
}

# apt-get, waiting with apt's own time limit for dpkg's locks: meanwhile apt writes a line a
# second on standard output (under -q, not -qq), which is said here once.
apt_get() {
  apt-get -q -o DPkg::Lock::Timeout="$lock_wait" "$@" | {
    local line waiting=""
    while IFS= read -r line; do
      if [[ $line == "Waiting for cache lock: "* ]]; then
        [ -n "$waiting" ] || echo "setup.sh: waiting (at most $((lock_wait / 60)) minutes) for a lock another process" \
          "holds: ${line#Waiting for cache lock: }" >&4
        waiting=1
        continue
      fi
      [ -z "$waiting" ] || echo "setup.sh: got the lock, going on" >&4
      waiting=""
      printf '%s\n' "$line"
    done
  }
}

preseed() { debconf-set-selections <<<"$1"; }
until_unlocked preseed 'iperf3 iperf3/start_daemon boolean false'

# Source packages (lwIP's) come through the machine's own package sources: unless the machine
# already has deb-src entries of its own, one is derived from each of its deb entries (same
# mirror, suites, components and keys).
own_src=/etc/apt/sources.list.d/tarvelo-src.sources
if grep -rqs --exclude="$(basename "$own_src")" '^Types:.*deb-src' /etc/apt/sources.list.d/ ||
   grep -qs '^deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list; then
  rm -f "$own_src"
else
  derived=$(mktemp)
  trap 'rm -f "$derived"' EXIT
  "$here/deb-src-sources.sh" > "$derived"
  if [ ! -s "$derived" ]; then
    echo "setup.sh: no deb entry among the package sources to derive a deb-src entry from" >&2
    exit 1
  fi
  install -m 0644 "$derived" "$own_src"
  rm -f "$derived"
  trap - EXIT
fi

until_unlocked apt-get -qq -o DPkg::Lock::Timeout="$lock_wait" update
# shellcheck disable=SC2046
until_unlocked apt_get install -y --no-install-recommends $(grep -v '^#' "$here/packages.txt" | grep -v '^$') >/dev/null

"$here/fetch-deps.sh"

# CI (TARVELO_CI=1, set by .ci/run) builds the same tree without the benchmarks, which no test
# runs, and with line tables instead of full debug information: scripts/bench.sh needs the
# default preset, which `cmake --preset default` brings back.
preset=default
[ -z "${TARVELO_CI:-}" ] || preset=ci
# shellcheck source=lib/configure.sh
source "$here/lib/configure.sh"
tarvelo_configure "$preset"
cmake --build --preset "$preset"
