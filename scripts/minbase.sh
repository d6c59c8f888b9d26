#!/usr/bin/env bash
# Runs the README's test command (scripts/test.sh) in a minimal Debian 12 root, as a container would give it:
# debootstrap's minbase variant, into which a clone of this repository's current branch is copied. Shows that
# scripts/setup.sh installs everything the tests call. As root, with debootstrap and the network to
# deb.debian.org; about 15 minutes. The root is made afresh each time.
# usage: scripts/minbase.sh [root-dir]    (default /tmp/tvsplit-minbase)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(realpath -m "${1:-/tmp/tvsplit-minbase}")
[ "$root" != / ] || { echo "minbase.sh: not / as the root" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "minbase.sh: run as root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "minbase.sh: needs debootstrap (apt-get install debootstrap)" >&2; exit 1; }

rm -rf "$root"
debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$root.debootstrap.log"
git clone -q --branch "$(git rev-parse --abbrev-ref HEAD)" "$PWD" "$root/src"
# A mount namespace of its own: the mounts go when the run ends, however it ends.
unshare -m --propagation private bash -c '
  set -e
  root=$1
  mount -t proc proc "$root/proc"
  mount -t sysfs sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmp "$root/tmp"
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    bash -c "cd /src && scripts/test.sh"
' minbase "$root"
