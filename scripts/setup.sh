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
echo 'iperf3 iperf3/start_daemon boolean false' | debconf-set-selections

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

apt-get update -qq
# shellcheck disable=SC2046
apt-get install -y -qq --no-install-recommends $(grep -v '^#' "$here/packages.txt" | grep -v '^$') >/dev/null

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
