#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine (as root), fetches the
# third-party sources that are compiled with the project (lwIP, BLAKE3), then configures and builds.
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

# A deb-src entry for bookworm, so that lwIP's source package can be fetched.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src ' /etc/apt/sources.list; then
  cat > /etc/apt/sources.list.d/tarvelo-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

apt-get update -qq
# shellcheck disable=SC2046
apt-get install -y -qq --no-install-recommends $(grep -v '^#' "$here/packages.txt" | grep -v '^$') >/dev/null

"$here/fetch-deps.sh"

cmake --preset default
cmake --build --preset default
