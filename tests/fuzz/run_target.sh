#!/usr/bin/env bash
# Runs one fuzz target: writes its seed corpus, replays its regression inputs,
# then fuzzes for <seconds> from the seeds and the work folder's own corpus
# (kept between runs). Findings go to <work>/artifacts/. Extra arguments go to
# libFuzzer.
#   run_target.sh <target binary> <regressions folder> <work folder> <seconds> [flags...]
set -euo pipefail
binary=$1 regressions=$2 work=$3 seconds=$4
shift 4

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

rm -rf "$work/seeds"
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
"$binary" --write-seeds "$work/seeds"

if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
  echo "replaying $(ls "$regressions" | wc -l) regression inputs"
  "$binary" -runs=1 "$regressions"/*
fi

exec "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$work/seeds"
