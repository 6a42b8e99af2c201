#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test; then the same suite in the
# sanitizer build (scripts/test-sanitize.sh) and a short fuzzing of each fuzz target
# (scripts/fuzz.sh). Every stage runs once the normal build stands; the run fails when any
# stage failed. Arguments go to ctest (both suites).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
status=0
(cd build && ctest --output-on-failure -j"$(nproc)" "$@") || status=1
bash scripts/test-sanitize.sh "$@" || status=1
bash scripts/fuzz.sh || status=1
exit $status
