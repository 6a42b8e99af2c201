#!/bin/bash
# The file digest against md5sum and the multipart upload against curl -F, on the same
# file (1 GiB unless SIZE_MB says otherwise), with the peak memory of each.
#   bench/upload_bench.sh [BUILD_DIR]     (default: build; SIZE_MB, RUNS override)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
prog=$build/tests/upload_bench
size_mb=${SIZE_MB:-1024}
[ -x "$prog" ] || { echo "build first: $prog is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/upload_bench.XXXXXX")
# the server stores uploads in memory when it can, so disk write-back does not blur the times
if [ -d /dev/shm ] && [ -w /dev/shm ]; then store=$(mktemp -d /dev/shm/upload_bench.XXXXXX); else store=$work/store; fi
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work" "$store"
}
trap cleanup EXIT

file=$work/move2024001.dat
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null   # every run reads from the page cache

# run LABEL CMD...: the best wall seconds of $runs runs and the largest peak KiB into
# $secs and $kib; uploads stored by the server are dropped after each run
runs=${RUNS:-3}
run() {
    local label=$1; shift
    secs=; kib=0
    for _ in $(seq "$runs"); do
        /usr/bin/time -v -o "$work/time.$label" "$@" > "$work/out.$label"
        rm -f "$store"/*
        local s k
        s=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); t=0; for(i=1;i<=n;i++) t=t*60+p[i]; print t}' "$work/time.$label")
        k=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.$label")
        secs=$(awk -v a="$s" -v b="$secs" 'BEGIN { print (b == "" || a < b) ? a : b }')
        kib=$(( k > kib ? k : kib ))
    done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "file: ${size_mb} MiB, best of $runs runs each"

run md5sum md5sum "$file"
md5_s=$secs; md5_k=$kib
run hash "$prog" hash "$file"
hash_s=$secs; hash_k=$kib
want=$(cut -d' ' -f1 "$work/out.md5sum" | tr a-f A-F)
got=$(cat "$work/out.hash")
[ "$want" = "$got" ] || { echo "digest differs: $got, md5sum $want" >&2; exit 1; }
printf 'GetFileHash   %6.2f s  %7s MiB   md5sum %6.2f s  %7s MiB   ratio %s\n' \
    "$hash_s" "$(mib "$hash_k")" "$md5_s" "$(mib "$md5_k")" "$(ratio "$hash_s" "$md5_s")"

/usr/bin/python3 -u "$here/tests/peers/exam_server.py" --port 0 --port-file "$work/port" \
    --store "$store" --record "$work/requests.jsonl" > /dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
url="http://127.0.0.1:$port/recfile.ashx?size=$(stat -c %s "$file")&hash=$got&room=1"

run upload "$prog" upload "$url" "$file"
up_s=$secs; up_k=$kib; up_reply=$(cat "$work/out.upload")
run curl curl -sS -F "file=@$file;type=application/zip" "$url"
curl_s=$secs; curl_k=$kib; curl_reply=$(cat "$work/out.curl")
printf 'HttpUploadFile %5.2f s  %7s MiB   curl -F %5.2f s  %7s MiB   ratio %s\n' \
    "$up_s" "$(mib "$up_k")" "$curl_s" "$(mib "$curl_k")" "$(ratio "$up_s" "$curl_s")"
echo "replies: HttpUploadFile \"$up_reply\", curl \"$curl_reply\""
