#!/bin/bash
# FTP upload and download with the program's client against curl, on pyftpdlib over
# loopback. Ours and curl alternate within one run (which one goes first alternates
# too), so both meet the same machine load; every pair gives one ratio ours/curl.
# Prints min/median/max of the ratios and the peak memory of each side at two file
# sizes, so that a memory growing with the file shows.
# Usage: bench/ftp_bench.sh [BUILD_DIR]      env: SIZES="128 1024" (MiB), PAIRS=9
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
sizes=${SIZES:-128 1024}
pairs=${PAIRS:-9}
bench=$build/tests/ftp_bench
[ -x "$bench" ] || { echo "build ftp_bench first (cmake --build $build --target ftp_bench)"; exit 1; }
[ "$pairs" -ge 5 ] || { echo "PAIRS must be at least 5"; exit 1; }

# Server files and downloads live in memory when possible: the disk's write-back
# would otherwise weigh on whichever side happens to run while it flushes.
base=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/ftp_bench.XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/local"
export EXAMWS_SETTINGS=$work/settings.ini  # not there: the built-in defaults, not the user's settings

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user=bench
pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$work/root" -u "$user" -P "$pass" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
url="ftp://$user:$pass@127.0.0.1:$port"

# timed NAME CMD...: wall seconds into $secs, peak KiB into $kib, CPU seconds into $cpu
timed() {
    local name=$1; shift
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f '%M %U %S' -o "$work/$name.kib" "$@" >/dev/null 2>"$work/$name.err" || { cat "$work/$name.err"; exit 1; }
    t1=$(date +%s%N)
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
    read -r kib cpu < <(tail -n 1 "$work/$name.kib" | awk '{ print $1, $2 + $3 }')
}
same() { cmp -s "$1" "$2" || { echo "MISMATCH: $1 $2"; exit 1; }; }

# One side of a transfer, checked and cleaned up; sets $secs and $kib.
ours_up() { timed ours "$bench" up 127.0.0.1 "$port" "$user" "$pass" "$src" up.dat; same "$src" "$work/root/up.dat"; rm -f "$work/root/up.dat"; }
curl_up() { timed curl curl -sS -T "$src" "$url/up.dat"; same "$src" "$work/root/up.dat"; rm -f "$work/root/up.dat"; }
ours_down() { timed ours "$bench" down 127.0.0.1 "$port" "$user" "$pass" "$work/local/back.dat" src.dat; same "$src" "$work/local/back.dat"; rm -f "$work/local/back.dat"; }
curl_down() { timed curl curl -sS -o "$work/local/back.dat" "$url/src.dat"; same "$src" "$work/local/back.dat"; rm -f "$work/local/back.dat"; }

# stats FILE: "min median max" of the numbers in FILE
stats() { sort -g "$1" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f %.2f\n", v[1], m, v[NR] }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

printf '%-9s %6s %5s %28s %9s %9s %9s %9s %10s %10s\n' transfer MiB pairs "ratio ours/curl min/med/max" \
    ours_s curl_s ours_cpu curl_cpu ours_peak curl_peak
for size in $sizes; do
    src=$work/local/src.dat
    head -c $((size * 1024 * 1024)) /dev/urandom > "$src"
    cp "$src" "$work/root/src.dat"
    for dir in up down; do
        : > "$work/ratios"; ours_kib=0; curl_kib=0; ours_sum=0; curl_sum=0; ours_cpu=0; curl_cpu=0
        for i in $(seq "$pairs"); do
            if [ $((i % 2)) -eq 1 ]; then
                ours_$dir; os=$secs; ok=$kib; oc=$cpu; curl_$dir; cs=$secs; ck=$kib; cc=$cpu
            else
                curl_$dir; cs=$secs; ck=$kib; cc=$cpu; ours_$dir; os=$secs; ok=$kib; oc=$cpu
            fi
            awk -v a="$os" -v b="$cs" 'BEGIN { printf "%.4f\n", a / b }' >> "$work/ratios"
            ours_kib=$(( ok > ours_kib ? ok : ours_kib )); curl_kib=$(( ck > curl_kib ? ck : curl_kib ))
            ours_sum=$(awk -v a="$ours_sum" -v b="$os" 'BEGIN { print a + b }')
            curl_sum=$(awk -v a="$curl_sum" -v b="$cs" 'BEGIN { print a + b }')
            ours_cpu=$(awk -v a="$ours_cpu" -v b="$oc" 'BEGIN { print a + b }')
            curl_cpu=$(awk -v a="$curl_cpu" -v b="$cc" 'BEGIN { print a + b }')
        done
        read -r rmin rmed rmax < <(stats "$work/ratios")
        mean() { awk -v s="$1" -v n="$pairs" 'BEGIN { print s / n }'; }
        printf '%-9s %6s %5s %28s %9.3f %9.3f %9.3f %9.3f %6s MiB %6s MiB\n' "$dir" "$size" "$pairs" "$rmin / $rmed / $rmax" \
            "$(mean "$ours_sum")" "$(mean "$curl_sum")" "$(mean "$ours_cpu")" "$(mean "$curl_cpu")" \
            "$(mib "$ours_kib")" "$(mib "$curl_kib")"
    done
    rm -f "$src" "$work/root/src.dat"
done
echo "_s: mean wall seconds of one transfer; _cpu: mean CPU seconds (user + system) of the client;"
echo "peak: largest resident set of a run"
echo "goal: median ratio <= 1.10, max < 1.50, our peak the same at every size"
