#!/usr/bin/env bash
# Builds the studio and its tests (benchmarks are left out) and runs every test: the C++ test
# programs, then the browser tests. The browser tests run with Debian 12's own Node.js 18, the
# oldest the editor supports, which also builds the editor they test: with the installed node when
# that is 18, otherwise in a namespace of their own (scripts/with-debian-node18.sh) while the
# installed Node.js stays as it is. Ends with a one-line summary; exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

status=0
ctest_log=build/ctest.log
(cd build && ctest --output-on-failure --timeout 600 -j "$(nproc)") 2>&1 | tee "$ctest_log" || status=1

web_status=0
rm -f build/web-tests.tap
if [ "$(node -p 'process.versions.node.split(".")[0]')" = 18 ]; then
  bash scripts/test-web.sh || web_status=1
else
  bash scripts/with-debian-node18.sh bash -c 'bash scripts/build-web.sh --force && bash scripts/test-web.sh' ||
    web_status=1
fi
[ "$web_status" -eq 0 ] || status=1

# The one-line summary: counts from ctest's closing line and the browser tests' TAP record.
cpp=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\2 \1/p' "$ctest_log" | tail -n 1)
if [ -n "$cpp" ]; then
  read -r cpp_total cpp_failed <<< "$cpp"
  cpp_text="$((cpp_total - cpp_failed)) passed, $cpp_failed failed"
else
  cpp_text="did not finish"
  status=1
fi
sum_tap() { awk -v key="$1" '$1 == "#" && $2 == key {n += $3} END {print n + 0}' build/web-tests.tap 2>/dev/null || echo 0; }
web_passed=$(sum_tap pass)
web_failed=$(($(sum_tap fail) + $(sum_tap cancelled)))
web_text="$web_passed passed, $web_failed failed"
[ "$web_status" -eq 0 ] || [ "$web_failed" -gt 0 ] || web_text+=" (the run stopped early)"
echo "== summary: C++ tests $cpp_text; browser tests $web_text; $([ "$status" -eq 0 ] && echo PASSED || echo FAILED)"
exit "$status"
