#!/bin/bash
# The file digest against md5sum and the multipart upload against curl -F, on the same
# random file. Ours and the reference alternate within one run (which one goes first
# alternates too), so both meet the same machine load; every pair gives one ratio
# ours/reference. Prints min/median/max of the ratios and the peak memory of each side
# at two file sizes, so that a memory growing with the file shows.
#   bench/upload_bench.sh [BUILD_DIR]     env: SIZES="128 512" (MiB), PAIRS=7
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
prog=$build/tests/upload_bench
sizes=${SIZES:-128 512}
pairs=${PAIRS:-7}
[ -x "$prog" ] || { echo "build first: $prog is missing" >&2; exit 1; }
[ "$pairs" -ge 5 ] || { echo "PAIRS must be at least 5" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/upload_bench.XXXXXX")
# the server stores uploads in memory when it can, so disk write-back does not blur the times
if [ -d /dev/shm ] && [ -w /dev/shm ]; then store=$(mktemp -d /dev/shm/upload_bench.XXXXXX); else store=$work/store; fi
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work" "$store"
}
trap cleanup EXIT

/usr/bin/python3 -u "$here/tests/peers/exam_server.py" --port 0 --port-file "$work/port" \
    --store "$store" --record /dev/null > /dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# timed NAME CMD...: wall seconds into $secs, peak KiB into $kib; stdout in $work/out.NAME;
# uploads stored by the server are dropped after each run
timed() {
    local name=$1; shift
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/time.$name" "$@" > "$work/out.$name" 2>"$work/err.$name" || { cat "$work/err.$name" >&2; exit 1; }
    t1=$(date +%s%N)
    rm -f "$store"/*
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
    kib=$(tail -n 1 "$work/time.$name")
}
ours_hash() { timed ours "$prog" hash "$file"; }
ref_hash() { timed ref md5sum "$file"; }
ours_upload() { timed ours "$prog" upload "$url" "$file"; }
ref_upload() { timed ref curl -sS -F "file=@$file;type=application/zip" "$url"; }
check_hash() {
    local want got
    want=$(cut -d' ' -f1 "$work/out.ref" | tr a-f A-F); got=$(cat "$work/out.ours")
    [ "$want" = "$got" ] || { echo "digest differs: $got, md5sum $want" >&2; exit 1; }
    digest=$got
}
check_upload() {
    [ "$(cat "$work/out.ours")" = "$(cat "$work/out.ref")" ] ||
        { echo "replies differ: \"$(cat "$work/out.ours")\", curl \"$(cat "$work/out.ref")\"" >&2; exit 1; }
}

stats() { sort -g "$1" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f %.2f\n", v[1], m, v[NR] }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
mean() { awk -v s="$1" -v n="$pairs" 'BEGIN { printf "%.3f", s / n }'; }

# measure WHAT: $pairs alternating pairs of ours_WHAT and ref_WHAT, one result line
measure() {
    local what=$1 os ok rs rk
    : > "$work/ratios"; local ours_kib=0 ref_kib=0 ours_sum=0 ref_sum=0
    for i in $(seq "$pairs"); do
        if [ $((i % 2)) -eq 1 ]; then
            ours_"$what"; os=$secs; ok=$kib; ref_"$what"; rs=$secs; rk=$kib
        else
            ref_"$what"; rs=$secs; rk=$kib; ours_"$what"; os=$secs; ok=$kib
        fi
        check_"$what"
        awk -v a="$os" -v b="$rs" 'BEGIN { printf "%.4f\n", a / b }' >> "$work/ratios"
        ours_kib=$(( ok > ours_kib ? ok : ours_kib )); ref_kib=$(( rk > ref_kib ? rk : ref_kib ))
        ours_sum=$(awk -v a="$ours_sum" -v b="$os" 'BEGIN { print a + b }')
        ref_sum=$(awk -v a="$ref_sum" -v b="$rs" 'BEGIN { print a + b }')
    done
    read -r rmin rmed rmax < <(stats "$work/ratios")
    printf '%-15s %6s %5s %24s %9s %9s %9s MiB %9s MiB\n' "$what" "$size" "$pairs" "$rmin / $rmed / $rmax" \
        "$(mean "$ours_sum")" "$(mean "$ref_sum")" "$(mib "$ours_kib")" "$(mib "$ref_kib")"
}

printf '%-15s %6s %5s %24s %9s %9s %13s %13s\n' measure MiB pairs "ratio min/med/max" ours_s ref_s ours_peak ref_peak
for size in $sizes; do
    file=$work/move2024001.dat
    head -c $((size * 1024 * 1024)) /dev/urandom > "$file"
    cat "$file" > /dev/null   # every run reads from the page cache
    measure hash
    url="http://127.0.0.1:$port/recfile.ashx?size=$(stat -c %s "$file")&hash=$digest&room=1"
    measure upload
done
echo "hash: GetFileHash against md5sum; upload: HttpUploadFile against curl -F to the stand-in server"
echo "_s: mean wall seconds of one run; peak: largest resident set of a run"
echo "goal: hash <= 1.10, upload <= 1.20 by median; our peak the same at every size, upload peak < 64 MiB"
