#!/usr/bin/env bash
# Builds the expression fuzz target with clang and libFuzzer (AddressSanitizer and UBSan) into
# build/fuzz/ and runs it. Not part of the test run.
#   bash scripts/fuzz.sh [seconds]      (default 600)
# New crashers land in build/fuzz/artifacts/; turn each into a case of tests/expr/regression_test.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"

need=()
command -v clang++-14 >/dev/null 2>&1 || need+=(clang-14)
ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y --no-install-recommends "${need[@]}" || { $SUDO apt-get update; $SUDO apt-get install -y --no-install-recommends "${need[@]}"; }
fi

out=build/fuzz
mkdir -p "$out/obj" "$out/corpus" "$out/artifacts"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -Isrc)
sources=(src/expr/*.cpp src/infra/json.cpp src/infra/utf8.cpp src/infra/log.cpp)
objs=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  newest_header=$(ls -t src/expr/*.h src/infra/*.h | head -n 1)
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_header" -nt "$obj" ]; then
    nice -n 19 clang++-14 "${flags[@]}" -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
nice -n 19 clang++-14 "${flags[@]}" -fsanitize=fuzzer fuzz/expr_fuzz.cpp "${objs[@]}" -lgmpxx -lgmp -lre2 -lpthread -o "$out/expr_fuzz"

# Seeds: the differential corpus, one expression per file.
n=0
while IFS= read -r line; do
  case "$line" in ''|'#'*) continue ;; esac
  n=$((n + 1))
  printf '%s' "$line" > "$out/corpus/seed-$n"
done < tests/expr/differential_corpus.txt

nice -n 19 "$out/expr_fuzz" "$out/corpus" -dict=fuzz/expr.dict -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=4096 -max_len=600 -artifact_prefix="$out/artifacts/" -print_final_stats=1
