#!/usr/bin/env bash
# Fuzz campaigns with libFuzzer (clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer), targets in tests/fuzz/.
#
#   scripts/fuzz.sh                   lists the targets
#   scripts/fuzz.sh <target> [secs]   fuzzes one target (default 600 s)
#   scripts/fuzz.sh --all <secs>      fuzzes every target in turn
#   scripts/fuzz.sh --build           only configures and builds
#
# FUZZ_OPT (default "-O1 -gline-tables-only") sets the compile flags: CI's
# few-second smoke runs build at -O0, which compiles about a third faster.
#
# BUILD_DIR (default build/fuzz) holds the build and, per target, the corpus
# grown so far (campaign/<target>/corpus, kept between campaigns) and any
# findings (campaign/<target>/artifacts). FUZZ_JOBS targets run at once under
# --all (default 1). A finding stops that target's run and fails the script;
# --all goes on with the other targets and prints a table at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/fuzz}

configure_and_build() {
  local opt=${FUZZ_OPT:-"-O1 -gline-tables-only"}
  bash scripts/install-deps.sh >/dev/null
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="$opt" -DCMAKE_CXX_FLAGS_DEBUG="$opt" \
    -DVEXO_FUZZ=ON -DVEXO_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$build" --target "${1:-vexo_fuzz}"
}

targets() {
  ls tests/fuzz/*_fuzz.cc | sed 's|.*/||; s|_fuzz\.cc$||'
}

# Runs one target; prints "<target> <execs/s> <executions> <status>" last.
run_one() {
  local name=$1 seconds=$2 work="$build/campaign/$1" log status
  mkdir -p "$work"
  log="$work/last-run.log"
  status=ok
  bash tests/fuzz/run_target.sh "$build/tests/fuzz/fuzz_$name" "tests/fuzz/regressions/$name" \
    "$work" "$seconds" >"$log" 2>&1 || status=FINDING
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs=${runs:-0}
  [ "$status" = ok ] || { echo "== $name: finding, see $log and $work/artifacts/" >&2; tail -30 "$log" >&2; }
  printf '%s %s %s %s\n' "$name" "$(( runs / (seconds > 0 ? seconds : 1) ))" "$runs" "$status"
}

case "${1:-}" in
  "")
    targets
    ;;
  --build)
    configure_and_build
    ;;
  --all)
    seconds=${2:?"usage: scripts/fuzz.sh --all <seconds>"}
    configure_and_build
    export -f run_one
    export build
    results=$(targets | xargs -P "${FUZZ_JOBS:-1}" -I{} bash -c "run_one {} $seconds") || true
    printf '%-24s %10s %14s  %s\n' target "execs/s" executions result
    echo "$results" | sort | while read -r name rate runs status; do
      printf '%-24s %10s %14s  %s\n' "$name" "$rate" "$runs" "$status"
    done
    ! echo "$results" | grep -q FINDING
    ;;
  -*)
    sed -n '2,17p' "$0"
    exit 2
    ;;
  *)
    name=$1
    seconds=${2:-600}
    [ -f "tests/fuzz/${name}_fuzz.cc" ] || { echo "no target $name; targets:" >&2; targets >&2; exit 2; }
    configure_and_build "fuzz_$name"
    result=$(run_one "$name" "$seconds")
    echo "$result"
    [[ $result == *" ok" ]]
    ;;
esac
