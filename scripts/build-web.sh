#!/usr/bin/env bash
# Builds the browser editor (web/) into src/servers/web-build, the folder the studio serves.
# Skips the build when neither the sources nor the installed packages changed since the last one
# and the built pages are there; `--force` builds anyway.
set -euo pipefail
cd "$(dirname "$0")/.."

out=src/servers/web-build
stamp=build/web-build.stamp
mkdir -p build

if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi

# One fingerprint of every source file and of the installed package set.
fingerprint=$(
  {
    find web -path web/node_modules -prune -o -type f -print0 | sort -z | xargs -0 sha256sum
    sha256sum web/node_modules/.package-lock.json
  } | sha256sum | cut -d' ' -f1
)
if [ "${1:-}" != "--force" ] && [ -f "$out/app.html" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$fingerprint" ]; then
  exit 0
fi

echo "building the web editor into $out" >&2
rm -f "$stamp"
(cd web && npm run --silent build)
echo "$fingerprint" > "$stamp.tmp" && mv "$stamp.tmp" "$stamp"
