#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UBSan into build-asan/ and runs them there.
#   bash scripts/test-sanitized.sh           every test program, the end-to-end tests included
#   bash scripts/test-sanitized.sh --unit    only the layers' own test programs (no e2e)
# The end-to-end tests start build-asan/wendral, so the service runs sanitized too. Every
# AddressSanitizer report, from a test program or from a process it started, is written to
# build-asan/sanitizer-logs/, and any report there fails the run even when the test that caused
# it passed. UBSan writes to the standard error stream only, and stops the process at its first
# report, so a finding in a started process shows as that test's failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scope=all
case "${1:-}" in
  "") ;;
  --unit) scope=unit ;;
  *) echo "usage: $0 [--unit]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWENDRAL_SANITIZE=ON -DWENDRAL_BENCH=OFF
fi
unit_layers=(infra core expr utils runners widgets servers)
if [ "$scope" = unit ]; then
  # wendral-eval: the expression tests compare it with CPython.
  targets=(wendral-eval)
  for layer in "${unit_layers[@]}"; do targets+=("${layer}_tests"); done
  flock build-asan/.build.lock nice -n 5 cmake --build build-asan -j "$(nproc)" --target "${targets[@]}"
else
  flock build-asan/.build.lock nice -n 5 cmake --build build-asan -j "$(nproc)"
fi

logs="$PWD/build-asan/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
# fast_unwind_on_malloc=0: libpython has no frame pointers, so only the slow unwinder reaches the
# interpreter's frames that the suppressions name.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

ctest_args=(--test-dir build-asan -j "$(nproc)" --timeout 900 --output-on-failure)
if [ "$scope" = unit ]; then
  ctest_args+=(-L "^($(IFS='|'; echo "${unit_layers[*]}"))$")
fi
status=0
ctest "${ctest_args[@]}" || status=$?

reports=("$logs"/*)
if [ -e "${reports[0]}" ]; then
  for report in "${reports[@]}"; do
    echo "==== sanitizer report $(basename "$report")"
    cat "$report"
  done
  echo "sanitizer reports: ${#reports[@]} (in $logs)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
