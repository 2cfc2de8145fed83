#!/usr/bin/env bash
# Builds the JSON reader/writer fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs it from a copy of the committed seed
# corpus, so the checkout is not modified. Fails on any crash, hang or failed check; the
# input that caused it is kept in build-fuzz/artifacts/.
#   scripts/fuzz.sh            60 seconds
#   KX_FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${KX_FUZZ_SECONDS:-60}"
cxx="${KX_FUZZ_CXX:-clang++-14}"

mkdir -p "$build/artifacts"
"$cxx" -std=c++20 -O1 -g -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  -I"$root/kestrix/src" \
  "$root/kestrix/tests/fuzz/json_fuzz.cpp" "$root/kestrix/src/json.cpp" "$root/kestrix/src/text.cpp" \
  -o "$build/json_fuzz"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -R "$root/kestrix/tests/fuzz/corpus" "$work/corpus"
cd "$work"
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  "$build/json_fuzz" "$work/corpus" \
  -dict="$root/kestrix/tests/fuzz/json.dict" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1
