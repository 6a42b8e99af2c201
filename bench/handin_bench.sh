#!/bin/bash
# Delivery of a hand-in file over each road (FTP to pyftpdlib, HTTP to the stand-in
# server, the share to a private smbd) against curl and smbclient, one run each.
#   bench/handin_bench.sh [BUILD_DIR]     (default: build; SIZE_MB=200 overrides)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
prog=$build/tests/handin_bench
[ -x "$prog" ] || { echo "build first: $prog is missing" >&2; exit 1; }
for road in ftp http share; do
    QT_QPA_PLATFORM=offscreen "$prog" "$road" "${SIZE_MB:-200}" 2>/dev/null
done
