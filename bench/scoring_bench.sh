#!/usr/bin/env bash
# The scoring side: N judgements (default 200) through the helper program against the
# stand-in component called in process, then one scoring run of 500 questions over
# 5,000 log rows with the time of each pass and the share spent in the component.
#   bench/scoring_bench.sh [BUILD_DIR]      (env QUESTIONS)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
cmake --build "$BUILD" --target scoring_bench >/dev/null
export QT_QPA_PLATFORM=offscreen
"$BUILD/tests/scoring_bench" component "${QUESTIONS:-200}"
echo
/usr/bin/time -f "peak memory %M KiB" "$BUILD/tests/scoring_bench" run
