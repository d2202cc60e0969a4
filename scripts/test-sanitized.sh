#!/usr/bin/env bash
# Builds the tests with a sanitizer and runs them there.
#   bash scripts/test-sanitized.sh address [--unit]   AddressSanitizer + UBSan in build-asan/:
#        every test program, the end-to-end tests included (--unit: only the layers' own programs)
#   bash scripts/test-sanitized.sh thread             ThreadSanitizer in build-tsan/: the test
#        programs of the layers where threads meet (infra, utils, runners, servers; the
#        evaluator's timing tests do not suit its slowdown)
# The end-to-end tests start build-asan/wendral, so the service runs sanitized too. Every report,
# from a test program or from a process it started, is written to <build>/sanitizer-logs/, and any
# report there fails the run even when the test that caused it passed. UBSan stops the process at
# its first report, so a finding in a started process shows as that test's failure.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizer="${1:-address}"
scope=all
case "${2:-}" in
  "") ;;
  --unit) scope=unit ;;
  *) echo "usage: $0 address|thread [--unit]" >&2; exit 2 ;;
esac
case "$sanitizer" in
  address) dir=build-asan; layers=(infra core expr utils runners widgets servers) ;;
  thread) dir=build-tsan; layers=(infra utils runners servers); scope=unit ;;
  *) echo "usage: $0 address|thread [--unit]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWENDRAL_SANITIZE="$sanitizer" \
    -DWENDRAL_BENCH=OFF
fi
if [ "$scope" = unit ]; then
  # wendral-eval: the expression tests compare it with CPython.
  targets=(wendral-eval)
  for layer in "${layers[@]}"; do targets+=("${layer}_tests"); done
  flock "$dir/.build.lock" nice -n 5 cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
else
  flock "$dir/.build.lock" nice -n 5 cmake --build "$dir" -j "$(nproc)"
fi

logs="$PWD/$dir/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
supp="$PWD/tests/sanitizer"
# fast_unwind_on_malloc=0: libpython has no frame pointers, so only the slow unwinder reaches the
# interpreter's frames that the suppressions name.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:log_path=$logs/tsan:second_deadlock_stack=1:history_size=4"

ctest_args=(--test-dir "$dir" -j "$(nproc)" --timeout 900 --output-on-failure)
if [ "$scope" = unit ]; then
  ctest_args+=(-L "^($(IFS='|'; echo "${layers[*]}"))$")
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
