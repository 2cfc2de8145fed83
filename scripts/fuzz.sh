#!/usr/bin/env bash
# Builds the JSON reader/writer fuzz target with the fuzz preset (clang 14, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, in build-fuzz, from the core library's
# own units) and runs it from a copy of the committed seed corpus, so the checkout is not
# modified. Fails on any crash, hang or failed check; the input that caused it is kept in
# build-fuzz/artifacts/.
#   scripts/fuzz.sh            60 seconds
#   KX_FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${KX_FUZZ_SECONDS:-60}"

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p "$build/artifacts"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -R "$root/kestrix/tests/fuzz/corpus" "$work/corpus"
cd "$work"
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  "$build/bin/json_fuzz" "$work/corpus" \
  -dict="$root/kestrix/tests/fuzz/json.dict" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1
