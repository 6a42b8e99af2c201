#!/usr/bin/env bash
# Fuzzes each target of the sanitizer build (scripts/test-sanitize.sh builds them) for a
# bounded time, starting from its seed corpus; fails on any crash, hang or sanitizer report.
# Arguments name the targets (default: all); FUZZ_SECONDS sets the time per target (default 60). Inputs found go to
# build/sanitize/fuzz-work/<target>/, a failing one to build/sanitize/fuzz-work/<target>/crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/sanitize
seconds="${FUZZ_SECONDS:-60}"
export SANITIZER_LOGS="$PWD/$build/fuzz-work/sanitizer-logs"
rm -rf "$SANITIZER_LOGS"
source scripts/sanitizer-env.sh
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
# The targets' temporary folders go into the build tree, and must be gone after each run.
export TMPDIR="$PWD/$build/fuzz-work/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
status=0
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for dir in tests/fuzz/*/; do names+=("$(basename "$dir")"); done
fi
for name in "${names[@]}"; do
    dir="tests/fuzz/$name"
    target="$build/fuzz/fuzz_$name"
    [ -f "$dir/$name.cpp" ] || continue
    [ -x "$target" ] || { echo "fuzz: $target missing (run scripts/test-sanitize.sh)" >&2; exit 1; }
    work="$build/fuzz-work/$name"
    mkdir -p "$work/corpus"
    echo "fuzz: $name for ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=8192 \
            -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$dir/corpus" \
            > "$work/log" 2>&1; then
        echo "fuzz: $name FAILED" >&2
        tail -n 60 "$work/log" >&2
        status=1
    else
        grep -E "^stat::number_of_executed_units|^Done" "$work/log" || true
    fi
    left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1)
    if [ -n "$left" ]; then
        echo "fuzz: $name left in $TMPDIR:" >&2
        echo "$left" >&2
        rm -rf "${TMPDIR:?}"/*
        status=1
    fi
done
sanitizer_verdict || status=1
exit $status
