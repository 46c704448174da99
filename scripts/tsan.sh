#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer and runs them (tests labelled
# "no_tsan" are skipped), all of them, where CI runs only those labelled
# "threaded".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build/tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DVEXO_TSAN=ON -DVEXO_BUILD_TESTS=ON -DVEXO_BUILD_EXAMPLES=OFF
cmake --build "$build"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
cd "$build"
ctest --output-on-failure -j"$(nproc)" -LE no_tsan "$@"
