#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan) into build/fuzz/ and runs
# each for the given time. The test run exercises the same targets without libFuzzer, over their
# seeds and a fixed set of mutations of them (ctest -R FuzzCheck, in the sanitized builds too).
#   bash scripts/fuzz.sh [seconds per target] [target...]     (default 600; every target)
# Targets: expr (the evaluator), http_request (the request parser adapter), multipart (the
# streaming upload reader), json (the JSON reader), zip (the archive reader).
# Each starts from its seed corpus (fuzz/corpus/<target>/, or the expression corpus for expr) and
# keeps what it finds in build/fuzz/corpus/<target>/. New crashers land in
# build/fuzz/artifacts/<target>/; turn each into a regression case of the matching test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(expr http_request multipart json zip)

need=()
command -v clang++-14 >/dev/null 2>&1 || need+=(clang-14)
ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y --no-install-recommends "${need[@]}" || { $SUDO apt-get update; $SUDO apt-get install -y --no-install-recommends "${need[@]}"; }
fi

out=build/fuzz
mkdir -p "$out/obj"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -Isrc)
newest_header=$(ls -t src/expr/*.h src/infra/*.h src/servers/http/*.h | head -n 1)

# Compiles the sources (once, until they or a header change) and links them with the target.
build_target() {
  local name=$1; shift
  local libs=() objs=() src obj
  while [ $# -gt 0 ]; do
    case "$1" in -l*) libs+=("$1") ;; *) src=$1
      obj="$out/obj/$(echo "$src" | tr / _).o"
      if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_header" -nt "$obj" ]; then
        nice -n 19 clang++-14 "${flags[@]}" -c "$src" -o "$obj"
      fi
      objs+=("$obj") ;;
    esac
    shift
  done
  nice -n 19 clang++-14 "${flags[@]}" -fsanitize=fuzzer "fuzz/${name}_fuzz.cpp" "${objs[@]}" "${libs[@]}" -lpthread -o "$out/${name}_fuzz"
}

infra=(src/infra/json.cpp src/infra/json_values.cpp src/infra/utf8.cpp src/infra/log.cpp src/infra/text.cpp)
http=(src/servers/http/request_parser.cpp src/servers/http/multipart.cpp src/servers/http/request.cpp
      src/servers/http/response.cpp src/servers/http/event_stream.cpp src/infra/uuid.cpp)

failed=()
for target in "${targets[@]}"; do
  corpus="$out/corpus/$target"
  mkdir -p "$corpus" "$out/artifacts/$target"
  extra=()
  case "$target" in
    expr)
      build_target expr src/expr/*.cpp src/infra/json.cpp src/infra/json_values.cpp src/infra/utf8.cpp src/infra/log.cpp -lgmpxx -lgmp -lre2
      # Seeds: the differential corpus, one expression per file.
      n=0
      while IFS= read -r line; do
        case "$line" in ''|'#'*) continue ;; esac
        n=$((n + 1))
        printf '%s' "$line" > "$corpus/seed-$n"
      done < tests/expr/differential_corpus.txt
      extra=(-dict=fuzz/expr.dict -max_len=600) ;;
    http_request)
      build_target http_request "${http[@]}" "${infra[@]}" -luuid -lcrypto
      cp fuzz/corpus/http_request/* "$corpus/"
      extra=(-dict=fuzz/http.dict -max_len=4096) ;;
    multipart)
      build_target multipart "${http[@]}" "${infra[@]}" -luuid -lcrypto
      cp fuzz/corpus/multipart/* "$corpus/"
      extra=(-dict=fuzz/http.dict -max_len=4096) ;;
    json)
      build_target json "${infra[@]}"
      cp fuzz/corpus/json/* "$corpus/"
      extra=(-max_len=4096) ;;
    zip)
      build_target zip src/infra/zip_archive.cpp src/infra/confine.cpp "${infra[@]}" -lzip
      cp fuzz/corpus/zip/* "$corpus/"
      extra=(-max_len=8192) ;;
    *) echo "unknown fuzz target: $target" >&2; exit 2 ;;
  esac
  echo "== $target: $seconds s"
  # A finding stops this target only; the others still run, and the script fails at the end.
  if ! nice -n 19 "$out/${target}_fuzz" "$corpus" "${extra[@]}" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$out/artifacts/$target/" -print_final_stats=1; then
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (see $out/artifacts/)" >&2
  exit 1
fi
