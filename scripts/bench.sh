#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them (arguments go to each one,
# e.g. --benchmark_filter=Post).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVEXO_BUILD_BENCH=ON -DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_EXAMPLES=OFF
cmake --build "$build"
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
