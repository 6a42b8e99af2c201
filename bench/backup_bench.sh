#!/usr/bin/env bash
# Backup then restore of a candidate with ROWS result rows and an answer folder of FILES
# files of FILE_KB KiB (default 500 rows, 2000 x 100 KiB = 200 MiB), timed against bsdtar
# packing and unpacking the same tree as zip. Prints wall time, peak memory and ratios.
#   bench/backup_bench.sh [BUILD_DIR]      (env ROWS, FILES, FILE_KB)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
ROWS="${ROWS:-500}" FILES="${FILES:-2000}" FILE_KB="${FILE_KB:-100}"
cmake --build "$BUILD" --target backup_bench >/dev/null
BIN="$BUILD/tests/backup_bench"
WORK="$(mktemp -d /var/tmp/backup-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

measure() {  # label, command...: prints "seconds peak_kib"
  local log="$WORK/time.log"
  /usr/bin/time -f "%e %M" -o "$log" "$@" >/dev/null
  cat "$log"
}
"$BIN" prepare "$WORK" "$ROWS" "$FILES" "$FILE_KB"
export QT_QPA_PLATFORM=offscreen
sync
read -r b_t b_m < <(measure "$BIN" backup "$WORK")
read -r r_t r_m < <(measure "$BIN" restore "$WORK")
# bsdtar on the same tree: pack the answer folder, unpack it elsewhere
mkdir -p "$WORK/x"
read -r tp_t tp_m < <(measure bsdtar --format zip -cf "$WORK/same.zip" -C "$WORK/a/answers" CZKT)
read -r tu_t tu_m < <(measure bsdtar -xf "$WORK/same.zip" -C "$WORK/x")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 0.01; printf "%.2f", a / b }'; }
printf '%-10s %8s %10s   %-12s %8s %10s   %s\n' step seconds peak_MiB bsdtar seconds peak_MiB ratio
printf '%-10s %8s %10.1f   %-12s %8s %10.1f   %s\n' backup "$b_t" "$(echo "$b_m/1024" | bc -l)" pack "$tp_t" "$(echo "$tp_m/1024" | bc -l)" "$(ratio "$b_t" "$tp_t")"
printf '%-10s %8s %10.1f   %-12s %8s %10.1f   %s\n' restore "$r_t" "$(echo "$r_m/1024" | bc -l)" unpack "$tu_t" "$(echo "$tu_m/1024" | bc -l)" "$(ratio "$r_t" "$tu_t")"
