#!/usr/bin/env bash
# Builds everything and runs every test. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
(cd build && ctest --output-on-failure --timeout 600 -j "$(nproc)")
# The browser tests: the editor in Debian's Chromium against the real binary, one file at a time.
node --test --test-concurrency=1 tests/web/
