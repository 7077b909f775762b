#!/usr/bin/env bash
# Fetches the pinned third-party sources compiled with the project into .deps/:
#   - lwIP from Debian's source package (version and SHA-256 pinned);
#   - the BLAKE3 C implementation shipped inside Debian's librust-blake3-dev.
# Idempotent: a source that is already in place is left alone. Both downloads go into a folder of
# our own and take none of the package manager's locks: another apt or dpkg at work does not stop
# them.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
deps=${TARVELO_DEPS_DIR:-$top/.deps}
mkdir -p "$deps"

LWIP_VERSION=2.1.3+dfsg1-2
LWIP_ORIG=lwip_2.1.3+dfsg1.orig.tar.xz
LWIP_SHA256=0a8276d09fc4e97bbba2f953d74af2388fc2195ea156be9d7589e297a68fde24
BLAKE3_VERSION=1.3.1-1
BLAKE3_DEB=librust-blake3-dev_${BLAKE3_VERSION}_amd64.deb
BLAKE3_SHA256=48affb9072bf90eb2bd92f31c95d73d89117413112f367c2ab5c0425cbff2b76

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

if [ ! -f "$deps/lwip/src/core/tcp.c" ]; then
  (cd "$work" && apt-get source --download-only -qq "lwip=$LWIP_VERSION" >/dev/null 2>&1)
  echo "$LWIP_SHA256  $work/$LWIP_ORIG" | sha256sum -c --quiet -
  rm -rf "$deps/lwip" && mkdir -p "$deps/lwip"
  tar -xJf "$work/$LWIP_ORIG" -C "$deps/lwip" --strip-components=1
  echo "lwIP $LWIP_VERSION in $deps/lwip"
fi

if [ ! -f "$deps/blake3/blake3.c" ]; then
  (cd "$work" && apt-get download -qq "librust-blake3-dev=$BLAKE3_VERSION" >/dev/null 2>&1)
  echo "$BLAKE3_SHA256  $work/$BLAKE3_DEB" | sha256sum -c --quiet -
  dpkg-deb -x "$work/$BLAKE3_DEB" "$work/x"
  rm -rf "$deps/blake3" && mkdir -p "$deps/blake3"
  cp "$work"/x/usr/share/cargo/registry/blake3-*/c/blake3*.{c,h} "$work"/x/usr/share/cargo/registry/blake3-*/c/*_unix.S "$deps/blake3/"
  echo "BLAKE3 $BLAKE3_VERSION in $deps/blake3"
fi
