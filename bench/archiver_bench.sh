#!/usr/bin/env bash
# Unpacking by rar.exe against bsdtar on the same archive into an empty folder, pairs
# alternated within one run (which side goes first alternates too). Three archives (ZIP,
# ZIP with AES-256, stored RAR 5) of one answer-like tree, each at two sizes, so that
# the peak memory shows whether it grows with the archive.
#   bench/archiver_bench.sh [BUILD_DIR]     (env PAIRS=7, SMALL=300, LARGE=1500 files of 64 KiB)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
PAIRS="${PAIRS:-7}" SMALL="${SMALL:-300}" LARGE="${LARGE:-1500}"
cmake --build "$BUILD" --target archiver_exe >/dev/null
RAR="$BUILD/bin/rar.exe"
WORK="$(mktemp -d /var/tmp/archiver-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
PASSWORD=bench-password

# files of 64 KiB: half text-like (compresses about 4:1), half random
make_tree() {  # dir files
  /usr/bin/python3 - "$1" "$2" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(3000)]
for i in range(n):
    d = os.path.join(root, "CZKT", "%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    if i % 2:
        data = rnd.randbytes(65536)
    else:
        out = bytearray()
        while len(out) < 65536:
            out += rnd.choice(words) + b" "
        data = bytes(out[:65536])
    with open(os.path.join(d, "answer%05d.dat" % i), "wb") as f:
        f.write(data)
PY
}

# stored RAR 5 of a tree, written by the test fixture writer
make_rar5() {  # tree archive
  /usr/bin/python3 - "$1" "$2" "$ROOT/tests/archiver" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[3])
import make_rar
root, out = sys.argv[1], sys.argv[2]
entries = []
for d, dirs, files in os.walk(root):
    dirs.sort()
    rel = os.path.relpath(d, root)
    if rel != ".":
        entries.append((rel, None))
    for f in sorted(files):
        with open(os.path.join(d, f), "rb") as fh:
            entries.append((os.path.join(rel, f) if rel != "." else f, fh.read()))
with open(out, "wb") as fh:
    fh.write(make_rar.rar5(entries))
PY
}

now() { date +%s%N; }
# one timed unpack into a fresh folder: prints "seconds peak_kib"
unpack() {  # side archive password
  local dest="$WORK/dest" log="$WORK/time.log" t0 t1
  rm -rf "$dest"; mkdir "$dest"; sync
  if [ "$1" = ours ]; then
    local pw=(); [ -n "$3" ] && pw=(-p)
    t0=$(now); ARCHIVER_PASSWORD="$3" /usr/bin/time -f %M -o "$log" "$RAR" x "${pw[@]}" "$2" "$dest"; t1=$(now)
  else
    local pw=(); [ -n "$3" ] && pw=(--passphrase "$3")
    t0=$(now); /usr/bin/time -f %M -o "$log" bsdtar -x "${pw[@]}" -f "$2" -C "$dest"; t1=$(now)
  fi
  echo "$(( (t1 - t0) / 1000 )) $(cat "$log")"
}

stats() {  # values...: min median max
  printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.3f %.3f %.3f\n", v[1], (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2), v[NR]}'
}

printf '%-8s %6s %8s | %-23s | %8s %8s | %s\n' archive files MiB "ratio ours/bsdtar" ours_s bsdtar_s "peak MiB ours / bsdtar"
printf '%-8s %6s %8s | %-23s |\n' "" "" "" "min    median max"
for files in "$SMALL" "$LARGE"; do
  tree="$WORK/tree$files"
  make_tree "$tree" "$files"
  (cd "$tree" && "$RAR" a -r plain.zip CZKT >/dev/null && ARCHIVER_PASSWORD=$PASSWORD "$RAR" a -p -r aes.zip CZKT >/dev/null)
  make_rar5 "$tree/CZKT" "$tree/stored.rar"
  for kind in zip aes rar5; do
    case $kind in
      zip) archive="$tree/plain.zip" pw="" ;;
      aes) archive="$tree/aes.zip" pw="$PASSWORD" ;;
      rar5) archive="$tree/stored.rar" pw="" ;;
    esac
    unpack ours "$archive" "$pw" >/dev/null; unpack bsdtar "$archive" "$pw" >/dev/null  # warm the cache
    ratios=() ours_t=() ref_t=() ours_m=0 ref_m=0
    for i in $(seq "$PAIRS"); do
      if (( i % 2 )); then
        read -r a am < <(unpack ours "$archive" "$pw"); read -r b bm < <(unpack bsdtar "$archive" "$pw")
      else
        read -r b bm < <(unpack bsdtar "$archive" "$pw"); read -r a am < <(unpack ours "$archive" "$pw")
      fi
      ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f", a / b}')")
      ours_t+=("$(awk -v a="$a" 'BEGIN {printf "%.4f", a / 1e6}')"); ref_t+=("$(awk -v b="$b" 'BEGIN {printf "%.4f", b / 1e6}')")
      if (( am > ours_m )); then ours_m=$am; fi; if (( bm > ref_m )); then ref_m=$bm; fi
    done
    read -r rmin rmed rmax < <(stats "${ratios[@]}")
    read -r _ omed _ < <(stats "${ours_t[@]}"); read -r _ bmed _ < <(stats "${ref_t[@]}")
    mib=$(( $(stat -c %s "$archive") / 1048576 ))
    printf '%-8s %6s %8s | %.2f   %.2f   %.2f      | %8.3f %8.3f | %.1f / %.1f\n' "$kind" "$files" "$mib" \
      "$rmin" "$rmed" "$rmax" "$omed" "$bmed" "$(echo "$ours_m/1024" | bc -l)" "$(echo "$ref_m/1024" | bc -l)"
  done
  rm -rf "$tree"
done
