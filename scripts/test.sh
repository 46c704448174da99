#!/usr/bin/env bash
# Installs dependencies, builds every target in the CI configuration (Debug,
# -O1, AddressSanitizer + UndefinedBehaviorSanitizer) and the fuzz targets,
# and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build/ci}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DVEXO_SANITIZE=ON -DVEXO_BUILD_TESTS=ON -DVEXO_BUILD_EXAMPLES=ON
cmake --build "$build"
# The fuzz targets build in a small clang configuration of their own inside
# the CI build folder (only they and the libraries they link); ctest runs them
# for a few seconds each with the other tests (label "fuzz").
BUILD_DIR="$build/fuzz" bash scripts/fuzz.sh --build
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
