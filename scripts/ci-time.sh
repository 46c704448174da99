#!/usr/bin/env bash
# Times a cold CI run on N cores, phase by phase: a fresh clone of a revision
# (default HEAD) in a scratch folder, pinned to N cores with taskset, ccache
# off, running .ci/run as CI does. System packages are taken as present.
#
#   scripts/ci-time.sh N [REV]
#
# CI_TIME_CPUS picks the cores (default 0..N-1); CI_TIME_KEEP=1 keeps the
# scratch clone. The table's "link" row also holds custom build steps; "other"
# is whatever .ci/run does outside scripts/test.sh.
set -euo pipefail
cores=${1:?usage: scripts/ci-time.sh N [REV]}
rev=${2:-HEAD}
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse --verify "$rev^{commit}")
cpus=${CI_TIME_CPUS:-0-$((cores - 1))}

scratch=$(mktemp -d /tmp/vexo-ci-time.XXXXXX)
[ "${CI_TIME_KEEP:-0}" = 1 ] || trap 'rm -rf "$scratch"' EXIT
git clone -q --no-hardlinks "$root" "$scratch/src"
git -C "$scratch/src" checkout -q --detach "$commit"
if ! grep -q VEXO_CI_TIMES "$scratch/src/scripts/test.sh"; then
  # An older revision: time it with this tree's phased test script, which
  # runs the same configure, build and ctest commands.
  cp "$root/scripts/test.sh" "$scratch/src/scripts/test.sh"
  echo "ci-time: $rev has no phase timing; using this tree's scripts/test.sh" >&2
fi

times=$scratch/times
: >"$times"
log=$scratch/ci.log
load=$(cut -d' ' -f1-3 /proc/loadavg)
t0=$(date +%s%N)
status=0
(cd "$scratch/src" && CI=true CCACHE_DISABLE=1 VEXO_CI_TIMES="$times" \
  taskset -c "$cpus" bash .ci/run) >"$log" 2>&1 || status=$?
total=$((($(date +%s%N) - t0) / 1000000))
times >"$scratch/cpu"
total_cpu=$(sed -n 2p "$scratch/cpu" | awk 'function ms(t) { split(t, a, /[ms]/); return (a[1] * 60 + a[2]) * 1000 }
  { printf "%d", ms($1) + ms($2) }')

lines=$(cd "$scratch/src" && git ls-files 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' | xargs cat | wc -l)
src_lines=$(cd "$scratch/src" && git ls-files 'src/*.cc' 'src/*.h' | xargs cat | wc -l)
summary=$(grep -E 'tests passed|tests failed' "$log" | tail -1 || true)
executables=$(find "$scratch/src/build/ci" -type f -perm -u+x -name '*_test*' 2>/dev/null | wc -l)

printf '\ncold CI on %s cores (cpus %s), %s (%s), ccache off\n' "$cores" "$cpus" \
  "$(git -C "$root" log -1 --format=%h "$commit")" "$rev"
printf 'code: %s lines in src/ and tests/ (%s in src/)\n' "$lines" "$src_lines"
printf 'tests: %s; test executables: %s; load average before: %s\n\n' "${summary:-?}" \
  "$executables" "$load"
awk -v total="$total" -v total_cpu="$total_cpu" -v lines="$lines" '
  {
    if (!($1 in wall)) order[++n] = $1
    wall[$1] += $2; cpu[$1] += $3; sum += $2; sum_cpu += $3
  }
  END {
    printf "| phase | wall s | CPU s |\n| --- | ---: | ---: |\n"
    for (i = 1; i <= n; i++) printf "| %s | %.1f | %.1f |\n", order[i], wall[order[i]] / 1000, cpu[order[i]] / 1000
    printf "| other | %.1f | %.1f |\n", (total - sum) / 1000, (total_cpu - sum_cpu) / 1000
    printf "| **total** | **%.1f** | **%.1f** |\n", total / 1000, total_cpu / 1000
    grow = wall["compile"] + wall["link"] + wall["tests"]
    printf "\ncompile+link+tests: %.2f s of wall time per 1000 lines\n", grow / lines
  }' "$times"
if [ "$status" -ne 0 ]; then
  echo "ci-time: .ci/run failed ($status); last lines of its log:" >&2
  tail -30 "$log" >&2
  exit "$status"
fi
