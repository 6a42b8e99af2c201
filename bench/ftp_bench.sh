#!/bin/bash
# Uploads and downloads a 1 GiB file to pyftpdlib on loopback with the program's FTP
# client and with curl, one run each; prints the time ratios and the peak memory.
# Usage: bench/ftp_bench.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
size_mib=${2:-1024}
bench=$build/tests/ftp_bench
[ -x "$bench" ] || { echo "build ftp_bench first (cmake --build $build --target ftp_bench)"; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/root" "$work/local"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/local/big.dat"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user=bench
pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$work/root" -u "$user" -P "$pass" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

# run NAME COMMAND...: wall seconds and peak KiB from /usr/bin/time -v
run() {
    local name=$1; shift
    /usr/bin/time -v "$@" 2>"$work/$name.time" >/dev/null || { cat "$work/$name.time"; exit 1; }
    local secs kib
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/$name.time")
    kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$name.time")
    echo "$secs $kib"
}
same() { cmp -s "$1" "$2" || { echo "MISMATCH: $1 $2"; exit 1; }; }

url="ftp://$user:$pass@127.0.0.1:$port"
read -r ours_up ours_up_kib < <(run ours_up "$bench" up 127.0.0.1 "$port" "$user" "$pass" "$work/local/big.dat" ours.dat)
same "$work/local/big.dat" "$work/root/ours.dat"
read -r curl_up curl_up_kib < <(run curl_up curl -sS -T "$work/local/big.dat" "$url/curl.dat")
same "$work/local/big.dat" "$work/root/curl.dat"
read -r ours_down ours_down_kib < <(run ours_down "$bench" down 127.0.0.1 "$port" "$user" "$pass" "$work/local/ours.back" ours.dat)
same "$work/local/big.dat" "$work/local/ours.back"
read -r curl_down curl_down_kib < <(run curl_down curl -sS -o "$work/local/curl.back" "$url/curl.dat")
same "$work/local/big.dat" "$work/local/curl.back"

printf '%-10s %10s %10s %8s %14s %14s\n' transfer ours_s curl_s ratio ours_peak_KiB curl_peak_KiB
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf '%-10s %10s %10s %8s %14s %14s\n' upload "$ours_up" "$curl_up" "$(ratio "$ours_up" "$curl_up")" "$ours_up_kib" "$curl_up_kib"
printf '%-10s %10s %10s %8s %14s %14s\n' download "$ours_down" "$curl_down" "$(ratio "$ours_down" "$curl_down")" "$ours_down_kib" "$curl_down_kib"
echo "file: $size_mib MiB; goal: ratio <= 1.20, peak memory independent of the file size"
