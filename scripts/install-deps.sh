#!/usr/bin/env bash
# Installs the Debian packages the studio needs to build, run and test, then the web editor's npm
# packages. Idempotent: when everything is present it only checks and returns.
# Stops with a plain message when the Node.js it finds is older than the editor's toolchain needs.
set -euo pipefail
cd "$(dirname "$0")/.."

# The oldest Node.js the editor's build and browser tests run on: Debian 12's own.
NODE_MIN=18.20

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold
  nlohmann-json3-dev libcurl4-openssl-dev libre2-dev
  libgmp-dev libssl-dev uuid-dev libcli11-dev libzip-dev
  python3 python3-dev pybind11-dev python3-numpy python3-pydantic python3-packaging nodejs
  libboost1.81-dev
  libvips-dev libfreetype-dev libharfbuzz-dev fonts-noto-color-emoji fonts-dejavu-core
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # What the studio runs: git clones custom widget packages, xdg-open opens the browser at start.
  git xdg-utils
  # The tests: GoogleTest, the loopback fakes' HTTP server, Chromium for the browser tests.
  libgtest-dev libgmock-dev libcpp-httplib-dev chromium
  # Benchmarks (cmake -DWENDRAL_BENCH=ON).
  libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from outside Debian's archive; any node on PATH will do if it is new enough.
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

# The Node.js found first on PATH builds the editor and runs its browser tests.
node_version=$(node -p 'process.versions.node')
if ! node -e '
  const [min, have] = process.argv.slice(1).map((v) => v.split(".").map(Number));
  process.exit(have[0] > min[0] || (have[0] === min[0] && have[1] >= min[1]) ? 0 : 1);
' "$NODE_MIN" "$node_version"; then
  cat >&2 <<EOF
Node.js $node_version ($(command -v node)) is too old: the web editor needs Node.js $NODE_MIN or newer.
Debian 12's own nodejs package (18.20) is enough: remove the older Node.js from PATH, or install
a newer one, and run this again.
EOF
  exit 1
fi
# Every package of the editor's lock file must accept this Node.js, or the build fails later with
# an error that names neither.
node scripts/node-engines.mjs web/package-lock.json "$node_version"

# The web editor's packages, exactly as the lock file names them (again only when it changed).
if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi
