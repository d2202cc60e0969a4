#!/usr/bin/env bash
# Builds the browser editor (web/) into build/web-build, the folder the studio serves (it looks
# beside its own binary, then in its resource folder; see README's Layout).
# Skips the build when neither the sources nor the installed packages changed since the last one
# and the built pages are there; `--force` builds anyway.
# The build script of web/package.json is run with web/node_modules/.bin first on PATH, as npm
# would, but without npm: so it runs with whichever `node` is first on PATH (Debian's Node.js 18
# included, which the npm of a newer Node.js does not support).
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/web-build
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

echo "building the web editor into $out with Node.js $(node --version)" >&2
rm -f "$stamp"
script=$(node -p 'require("./web/package.json").scripts.build')
(cd web && PATH="$PWD/node_modules/.bin:$PATH" WENDRAL_WEB_OUT="$PWD/../$out" sh -c "$script")
echo "$fingerprint" > "$stamp.tmp" && mv "$stamp.tmp" "$stamp"
