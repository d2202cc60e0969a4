#!/usr/bin/env bash
# Runs a command with Debian 12's own Node.js 18 first on PATH, whatever Node.js is installed,
# and without touching it:
#   bash scripts/with-debian-node18.sh node --version
# Debian's nodejs and libnode packages (and the few libraries they need that are not installed)
# are downloaded once with `apt-get download` and unpacked with `dpkg -x` into build/debian-node18.
# Debian's Node.js loads some of its built-in modules from /usr/share/nodejs, so the command runs
# in a mount namespace of its own (`unshare -m`) in which that root's usr/share is laid over
# /usr/share, read-only; nothing changes outside the namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: $0 command [arguments...]" >&2; exit 2; }

root="$PWD/build/debian-node18"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -dumpmachine)

# Debian's newest Node.js 18 in the configured archive, e.g. 18.20.4+dfsg-1~deb12u3.
debian_node_version() {
  apt-cache madison nodejs | awk -F'|' '{gsub(/ /, "", $2)} $2 ~ /^18\./ {print $2; exit}'
}

if [ ! -x "$root/usr/bin/node" ]; then
  version=$(debian_node_version)
  if [ -z "$version" ]; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update >/dev/null
    version=$(debian_node_version)
  fi
  if [ -z "$version" ]; then
    echo "Debian's archive offers no Node.js 18 (apt-cache madison nodejs): is this Debian 12?" >&2
    exit 1
  fi
  rm -rf "$root" "$root.tmp"
  mkdir -p "$root.tmp/debs"
  packages=("nodejs=$version" "libnode108=$version" node-cjs-module-lexer node-acorn node-undici)
  # The shared libraries libnode links that this machine lacks (a Node.js from elsewhere brings
  # its own, so they may well be missing).
  for dep in $(apt-cache depends --important "libnode108=$version" | awk '/Depends:/ {print $2}' | tr -d '<>'); do
    case "$dep" in libc6 | libgcc-s1 | libstdc++6 | node-*) continue ;; esac
    dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed" || packages+=("$dep")
  done
  echo "unpacking Debian's Node.js $version into $root" >&2
  # -o APT::Sandbox::User=root: the download folder belongs to the caller, not to apt's own user.
  (cd "$root.tmp/debs" && apt-get download -q -o APT::Sandbox::User="$(id -un)" "${packages[@]}" >/dev/null)
  for deb in "$root.tmp"/debs/*.deb; do dpkg -x "$deb" "$root.tmp"; done
  rm -rf "$root.tmp/debs"
  mkdir -p "$root.tmp/bin"
  cat > "$root.tmp/bin/node" <<EOF
#!/bin/sh
LD_LIBRARY_PATH="$root/usr/lib/$multiarch\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}" exec "$root/usr/bin/node" "\$@"
EOF
  chmod +x "$root.tmp/bin/node"
  mv "$root.tmp" "$root"
fi

# Root may mount in a namespace of its own; anyone else in a user namespace where they are root.
unshare_args=(-m)
[ "$(id -u)" -ne 0 ] && unshare_args=(-r -m)
exec unshare "${unshare_args[@]}" sh -ec '
  mount --make-rprivate /
  mount -t overlay debian-node18 -o "lowerdir=$1/usr/share:/usr/share" /usr/share
  root=$1
  shift
  PATH="$root/bin:$PATH" exec "$@"
' sh "$root" "$@"
