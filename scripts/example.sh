#!/usr/bin/env bash
# Installs dependencies, builds the sample program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build/example}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_EXAMPLES=ON
cmake --build "$build" --target vexo_example
"$build"/examples/vexo_example "$@"
