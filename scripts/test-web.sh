#!/usr/bin/env bash
# Runs the browser tests (tests/web/*.test.mjs: the editor in Debian's Chromium against the real
# binary) with the `node` first on PATH, one file at a time, and keeps their TAP record in
# build/web-tests.tap. Exits non-zero when any test fails. Arguments name test files to run
# instead of all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(tests/web/*.test.mjs)
tap=build/web-tests.tap
mkdir -p build
: > "$tap"
status=0
echo "browser tests with Node.js $(node --version) ($(command -v node))"
for file in "${files[@]}"; do
  node --test --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$tap.part" "$file" || status=1
  cat "$tap.part" >> "$tap"
done
rm -f "$tap.part"
exit "$status"
