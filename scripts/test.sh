#!/usr/bin/env bash
# Installs dependencies, builds every target in the CI configuration (Debug,
# AddressSanitizer + UndefinedBehaviorSanitizer) and the fuzz targets, and
# runs all tests. -Og -g1 (line tables, enough for sanitizer reports) compiles
# more than twice as fast as -O1 -g under the sanitizers; build a -g tree of
# your own to debug.
# With VEXO_CI_TIMES=<file> (set by scripts/ci-time.sh) it appends each
# phase's wall time there and builds every object before the first link, so
# compiling and linking are timed apart.
set -euo pipefail
cd "$(dirname "$0")/.."
times=${VEXO_CI_TIMES:-}
# Sets cpu_ms to the CPU time (user + system) of this shell's finished
# children; `times` must run in this shell, not in a subshell.
child_cpu() {
  local u s
  times >"$times.cpu"
  read -r u s < <(sed -n 2p "$times.cpu")
  cpu_ms=$(awk -v u="$u" -v s="$s" 'function ms(t) { split(t, a, /[ms]/); return (a[1] * 60 + a[2]) * 1000 }
    BEGIN { printf "%d", ms(u) + ms(s) }')
}
phase() {
  local name=$1 t0 c0
  shift
  if [ -z "$times" ]; then
    "$@"
    return
  fi
  t0=$(date +%s%N)
  child_cpu
  c0=$cpu_ms
  "$@"
  child_cpu
  echo "$name $((($(date +%s%N) - t0) / 1000000)) $((cpu_ms - c0))" >>"$times"
}
build=${BUILD_DIR:-build/ci}
phase deps bash scripts/install-deps.sh
phase configure cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g1 -Og" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" \
  -DVEXO_SANITIZE=ON -DVEXO_BUILD_TESTS=ON -DVEXO_BUILD_EXAMPLES=ON
if [ -n "$times" ]; then
  mapfile -t objects < <(ninja -C "$build" -t targets all | awk -F': ' '$2 ~ /_COMPILER__/ {print $1}')
  phase compile ninja -C "$build" "${objects[@]}"
fi
phase link cmake --build "$build"
# The fuzz targets build in a small clang configuration of their own inside
# the CI build folder (only they and the libraries they link); ctest runs them
# for a few seconds each with the other tests (label "fuzz"), built at -O0:
# a run that short gains less from optimised code than the build costs.
FUZZ_OPT="-O0 -gline-tables-only" BUILD_DIR="$build/fuzz" phase fuzz-build bash scripts/fuzz.sh --build
# The tests labelled "threaded" (task threads, timers, the event set and
# sockets, logging, QUIC, devices, the engine) build once more with
# ThreadSanitizer, only those executables and the libraries they link.
tsan="$build/tsan"
phase tsan-configure cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DVEXO_TSAN=ON -DVEXO_BUILD_TESTS=ON -DVEXO_BUILD_EXAMPLES=OFF
phase tsan-build cmake --build "$tsan" --target vexo_threaded_tests
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
status=0
top=$PWD
cd "$build"
phase tests ctest --output-on-failure -j"$(nproc)" "$@" || status=$?
cd "$top" && cd "$tsan"
phase tsan-tests ctest --output-on-failure -j"$(nproc)" -L threaded -LE no_tsan "$@" || status=$?
exit $status
