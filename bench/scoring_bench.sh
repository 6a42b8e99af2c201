#!/usr/bin/env bash
# The scoring side: N judgements (default 200) through the helper program against the
# stand-in component called in process, then RUNS scoring runs (default 5) of 500
# questions over 5,000 log rows, each with the time of each pass and the share spent in
# the component, and min / median / max of the program's own share.
#   bench/scoring_bench.sh [BUILD_DIR]      (env QUESTIONS, RUNS)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
cmake --build "$BUILD" --target scoring_bench >/dev/null
export QT_QPA_PLATFORM=offscreen
"$BUILD/tests/scoring_bench" component "${QUESTIONS:-200}"
shares=()
for i in $(seq 1 "${RUNS:-5}"); do
  echo
  out=$(/usr/bin/time -f "peak memory %M KiB" "$BUILD/tests/scoring_bench" run 2>&1 | grep -v XDG_RUNTIME_DIR)
  echo "$out"
  shares+=("$(echo "$out" | sed -n "s/^program's own *\([0-9.]*\) ms (\([0-9.]*\)%.*/\1 \2/p")")
done
echo
printf '%s\n' "${shares[@]}" | sort -n -k2 | awk '{ms[NR]=$1; pc[NR]=$2} END {
  m = int((NR + 1) / 2)
  printf "program'"'"'s own share over %d runs: min %.1f%%  median %.1f%%  max %.1f%%  (median run %.1f ms)\n", NR, pc[1], pc[m], pc[NR], ms[m] }'
