#!/usr/bin/env bash
# Benchmarks kestrix and morvane against the tools a user would pick instead, timing each
# pair in alternation, and writes the table of per-pair ratios (ours / peer, lower is
# better) into bench/README.md. One command:
#   bench/run.sh            all pairs; rewrites the table in bench/README.md
#   bench/run.sh --quick    two rounds of each, to try the script (README left alone)
#   bench/run.sh --only read write    some pairs (README left alone)
# Builds a Release kestrix and morvane in build-bench (KX_BENCH_BUILD overrides) and keeps
# its data in a temporary directory (under KX_BENCH_TMP when set) that it removes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KX_BENCH_BUILD:-$root/build-bench}"

KX_SETUP_BENCH=1 KX_SETUP_WINDOWS=0 bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKX_WERROR=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
# Only what is measured: the program, its stand-ins, the scripted child and the module.
cmake --build "$build" -j "$(nproc)" \
  --target kestrix cmd tasklist taskkill powershell scripted_child morvane >/dev/null
mkdir -p "$build/bench"
for tool in pairtime walkfloor; do
  gcc -std=c11 -O2 -Wall -Wextra -Werror "$root/bench/$tool.c" -o "$build/bench/$tool"
done

readme=()
if [ $# -eq 0 ]; then readme=(--readme "$root/bench/README.md"); fi
exec /usr/bin/python3 "$root/bench/bench.py" --kestrix "$build/bin/kestrix" \
  --morvane-dir "$build/morvane" --pairtime "$build/bench/pairtime" \
  --walkfloor "$build/bench/walkfloor" --scripted-child "$build/fixtures/scripted_child" \
  "${readme[@]}" "$@"
