#!/usr/bin/env bash
# Installs the Debian packages the studio needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold
  nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libre2-dev
  libgmp-dev libssl-dev uuid-dev libcli11-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dev pybind11-dev python3-numpy python3-pydantic python3-packaging nodejs
  chromium
  libboost1.81-dev
  libvips-dev libfreetype-dev libharfbuzz-dev fonts-noto-color-emoji fonts-dejavu-core
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from outside Debian's archive; any node on PATH will do.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
list=()
for p in "${missing[@]}"; do [ -n "$p" ] && list+=("$p"); done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# npm comes with most Node.js builds; Debian's nodejs package leaves it out.
command -v npm >/dev/null 2>&1 || command -v node >/dev/null 2>&1 || list+=(npm)
if [ ${#list[@]} -gt 0 ]; then
  echo "installing: ${list[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y --no-install-recommends "${list[@]}"; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${list[@]}"
  fi
fi
command -v npm >/dev/null 2>&1 || $SUDO apt-get install -y --no-install-recommends npm

# The web editor's packages, exactly as the lock file names them (again only when it changed).
web="$(dirname "$0")/../web"
if [ ! -d "$web/node_modules" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  (cd "$web" && npm ci --no-audit --no-fund)
fi
