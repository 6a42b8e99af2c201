#!/usr/bin/env bash
# The whole suite in a second build folder made with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the fuzz targets are built there too and run over their seed
# corpora as tests). Fails on a failed test and on any sanitizer report of any process.
# Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++-19 -DWS_FUZZ=ON
cmake --build "$build"
export SANITIZER_LOGS="$PWD/$build/sanitizer-logs"
rm -rf "$SANITIZER_LOGS"
source scripts/sanitizer-env.sh
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
sanitizer_verdict || status=1
exit $status
