#!/usr/bin/env bash
# Benchmarks kestrix and morvane against the tools a user would pick instead, and prints a
# table of medians and ratios (ours / peer, lower is better). One command:
#   bench/run.sh            all pairs
#   bench/run.sh --quick    two runs of each, to try the script
#   bench/run.sh --only read write
# Builds a Release kestrix and morvane in build-bench (KX_BENCH_BUILD overrides) and keeps
# its data in a temporary directory (under KX_BENCH_TMP when set) that it removes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KX_BENCH_BUILD:-$root/build-bench}"

KX_SETUP_BENCH=1 KX_SETUP_WINDOWS=0 bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKX_WERROR=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
# Only what is measured: the program, its stand-ins and the module.
cmake --build "$build" -j "$(nproc)" --target kestrix cmd tasklist taskkill powershell morvane \
  >/dev/null
mkdir -p "$build/digest"
g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Werror -I"$root/kestrix/src" \
  "$root/bench/digest_bench.cpp" "$root/kestrix/src/platform/digest-openssl.cpp" \
  -o "$build/digest/digest_bench" -lbenchmark -lcrypto -lpthread

exec /usr/bin/python3 "$root/bench/bench.py" --kestrix "$build/bin/kestrix" \
  --morvane-dir "$build/morvane" --digest-bench "$build/digest/digest_bench" "$@"
