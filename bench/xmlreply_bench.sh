#!/usr/bin/env bash
# Hostile XML replies of the examination server: the bounded reader of the programs
# against the plain document parser on the same text, in one process.
#   bench/xmlreply_bench.sh [BUILD_DIR]     (env RUNS=3; PLAIN=0 leaves out the plain
#   parser, which takes tens of seconds on the deep reply)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
cmake --build "$BUILD" --target workstation >/dev/null
OUT="$(mktemp -d /var/tmp/xmlreply-bench.XXXXXX)"
trap 'rm -rf "$OUT"' EXIT
# Only the reader's object is taken from the library; it needs Qt Core and Xml alone.
g++ -std=c++20 -O2 -fPIC -I"$ROOT/src" "$ROOT/bench/xmlreply_bench.cpp" \
    "$BUILD/src/workstation/libworkstation.a" $(pkg-config --cflags --libs Qt6Core Qt6Xml) \
    -o "$OUT/xmlreply_bench"
RUNS="${RUNS:-3}" PLAIN="${PLAIN:-1}" /usr/bin/time -f "peak %M KiB" "$OUT/xmlreply_bench" 2>&1 | grep -v "refused:"
