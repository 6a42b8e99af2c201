#!/usr/bin/env bash
# A candidate's backup and its restore on a second workstation, timed against
# bench/backup_bench_ref.sh doing the same work with standard tools (sqlite3, cp, bsdtar,
# sync). Per case PAIRS pairs, the order of ours and the reference alternating; prints the
# median times, min/median/max of the ratio and the peak memory of each side.
#   bench/backup_bench.sh [BUILD_DIR]     env PAIRS=5, FILE_KB=4,
#                                          CASES="files:rows ..." (default: the scale cases)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
PAIRS="${PAIRS:-5}" FILE_KB="${FILE_KB:-4}"
CASES="${CASES:-200:500 2000:500 20000:500 200:5000 200:50000}"
cmake --build "$BUILD" --target backup_bench >/dev/null
BIN="$BUILD/tests/backup_bench"
REF="$ROOT/bench/backup_bench_ref.sh"
WORK="$(mktemp -d /var/tmp/backup-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=offscreen
PY=/usr/bin/python3

measure() {  # command...: prints "seconds peak_kib": the time that the command reports
  # for its operation (ours), else its wall time to the microsecond (the reference)
  local log="$WORK/time.log" out="$WORK/out.txt" t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$log" "$@" >"$out" || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s%N)
  local own; own=$(grep -E '^[0-9]+e-6$' "$out" | tail -1 || true)
  echo "${own:-$(( (t1 - t0) / 1000 ))e-6} $(cat "$log")"
}
reset() {  # a fresh copy of the prepared workstations, on disk before the clock starts
  rm -rf "$WORK/r"
  cp -a "$WORK/p" "$WORK/r"
  sync
}
ours() {
  reset; read -r bt bm < <(measure "$BIN" backup "$WORK/r")
  sync; read -r rt rm_ < <(measure "$BIN" restore "$WORK/r")
  echo "ours $bt $bm $rt $rm_" >> "$WORK/results"
}
theirs() {
  reset; read -r bt bm < <(measure "$REF" backup "$WORK/r/a" "$WORK/r/out")
  sync; read -r rt rm_ < <(measure "$REF" restore "$WORK/r/b" "$WORK/r/out/move20260001.dat")
  echo "ref $bt $bm $rt $rm_" >> "$WORK/results"
}

printf '%-12s %-8s %8s %8s   %-17s %9s %9s\n' files:rows step ours_s ref_s "ratio min/med/max" ours_MiB ref_MiB
for c in $CASES; do
  files=${c%%:*} rows=${c##*:}
  rm -rf "$WORK/p"
  "$BIN" prepare "$WORK/p" "$rows" "$files" "$FILE_KB"
  : > "$WORK/results"
  for i in $(seq "$PAIRS"); do
    if (( i % 2 )); then ours; theirs; else theirs; ours; fi
  done
  "$PY" - "$c" "$WORK/results" <<'PY'
import statistics, sys
case, path = sys.argv[1], sys.argv[2]
runs = {"ours": [], "ref": []}
for line in open(path):
    who, bt, bm, rt, rm = line.split()
    runs[who].append((float(bt), int(bm), float(rt), int(rm)))
for step, t, m in (("backup", 0, 1), ("restore", 2, 3)):
    o = [r[t] for r in runs["ours"]]; f = [r[t] for r in runs["ref"]]
    ratios = [a / b for a, b in zip(o, f)]
    print(f"{case:<12} {step:<8} {statistics.median(o):8.3f} {statistics.median(f):8.3f}   "
          f"{min(ratios):5.2f}/{statistics.median(ratios):5.2f}/{max(ratios):5.2f} "
          f"{max(r[m] for r in runs['ours'])/1024:9.1f} {max(r[m] for r in runs['ref'])/1024:9.1f}")
    with open(path + ".medians", "a") as out:
        out.write(f"{case} {step} {statistics.median(o)}\n")
PY
  cat "$WORK/results.medians" >> "$WORK/all.medians"; rm -f "$WORK/results.medians"
done
# Linear in the rows: the time per row at 5,000 and at 50,000 rows.
"$PY" - "$WORK/all.medians" <<'PY'
import sys
t = {}
for line in open(sys.argv[1]):
    case, step, s = line.split(); t[(case, step)] = float(s)
for step in ("backup", "restore"):
    try:
        a, b, c = t[("200:500", step)], t[("200:5000", step)], t[("200:50000", step)]
    except KeyError:
        continue
    small, big = b / 5000, c / 50000
    print(f"{step}: per row {small*1e6:.1f} us at 5,000 rows, {big*1e6:.1f} us at 50,000 rows: "
          f"ratio {big / small:.2f} (goal <= 1.5)")
PY
