#!/bin/bash
# The launcher: cold start to its decision against a minimal Qt Widgets program, the
# ranged download against one curl GET, and the check plus installation of a package
# against bsdtar unpacking it. One run each; wall time, peak memory and ratios.
#   bench/updater_bench.sh [BUILD_DIR]
# env: LIBS=20 component libraries, PKG_MB=100 download size, FILES=2000 and FILE_KB=100
# for the installed package.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bin=$build/bin
tests=$build/tests
for p in "$bin/Telquist.exe" "$bin/regcomponent" "$bin/signtool" "$tests/updater_bench" "$tests/updater_bench_minimal" \
         "$tests/updater/components/libstand_in_component_quick.so"; do
    [ -e "$p" ] || { echo "build first: $p is missing" >&2; exit 1; }
done
libs=${LIBS:-20} pkg_mb=${PKG_MB:-100} files=${FILES:-2000} file_kb=${FILE_KB:-100}

work=$(mktemp -d "${TMPDIR:-/tmp}/updater_bench.XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# measure LABEL CMD...: wall seconds (to the millisecond) and peak KiB of one run into $secs and $kib
measure() {
    local label=$1; shift
    local t0 t1
    t0=$(date +%s.%N)
    /usr/bin/time -v -o "$work/time.$label" "$@" > "$work/out.$label" 2> "$work/err.$label" ||
        { echo "$label failed:" >&2; cat "$work/err.$label" >&2; exit 1; }
    t1=$(date +%s.%N)
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.$label")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The stand-in server: status and version pages, the package files.
mkdir -p "$work/files/VONK/uploads/soft"
cat > "$work/script.json" <<'JSON'
{"POST /VONK/xmlRequest/XmlCheckServerStatus.aspx": {"body": "<root/>"},
 "POST /VONK/xmlRequest/Xmlclientversion.aspx": {"body": "<root><version_no></version_no></root>"}}
JSON
/usr/bin/python3 -u "$here/tests/peers/exam_server.py" --port 0 --port-file "$work/port" --script "$work/script.json" \
    --files "$work/files" --store "$work/store" > /dev/null 2>&1 &
server_pid=$!
for _ in $(seq 1 50); do [ -s "$work/port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"

# ---- cold start with $libs component libraries
client=$work/client
mkdir -p "$client/DLL"
printf '[initInfo]\r\nserver=%s\r\nitem_id=VONK\r\n' "$base" > "$client/client.ini"
sqlite3 "$client/project.mdb" < "$here/tests/fixtures/project.sql"
install -m 755 "$bin/Telquist.exe" "$bin/regcomponent" "$client/"
install -m 755 "$here/tests/peers/stand_in_program.sh" "$client/Telquist.dll"
for i in $(seq -w 1 "$libs"); do cp "$tests/updater/components/libstand_in_component_quick.so" "$client/DLL/comp$i.so"; done
cat > "$work/settings.ini" <<INI
[updater]
system_folder=$work/system
desktop_folder=$work/Desktop
[components]
registry=$work/components.ini
INI
export EXAMWS_SETTINGS=$work/settings.ini QT_QPA_PLATFORM=offscreen

measure minimal "$tests/updater_bench_minimal"
min_s=$secs min_k=$kib
measure first "$client/Telquist.exe"
first_s=$secs first_k=$kib
measure second "$client/Telquist.exe"
second_s=$secs second_k=$kib
# the registrations' own time: the registration program run once per library
reg_start=$(date +%s.%N)
for i in $(seq -w 1 "$libs"); do "$bin/regcomponent" register "$work/system/comp$i.so" --registry "$work/reg2.ini"; done
reg_s=$(awk -v a="$reg_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
printf 'cold start, %s libraries new   %7.3f s  %6s MiB\n' "$libs" "$first_s" "$(mib "$first_k")"
printf 'cold start, %s libraries kept  %7.3f s  %6s MiB   (registrations alone %s s)\n' "$libs" "$second_s" "$(mib "$second_k")" "$reg_s"
printf 'minimal Qt Widgets program     %7.3f s  %6s MiB\n' "$min_s" "$(mib "$min_k")"
printf 'ratio (kept libraries, registrations taken off): %s   goal < 2\n' \
    "$(ratio "$(awk -v a="$second_s" -v b="$reg_s" 'BEGIN { print (a - b > 0 ? a - b : 0) }')" "$min_s")"

# ---- download of $pkg_mb MiB in 1024000-byte ranges
head -c $((pkg_mb * 1024 * 1024)) /dev/urandom > "$work/files/VONK/uploads/soft/setup.rar"
cat "$work/files/VONK/uploads/soft/setup.rar" > /dev/null
measure curl curl -sS -o "$work/curl.out" "$base/VONK/uploads/soft/setup.rar"
curl_s=$secs curl_k=$kib
mkdir -p "$work/dl"
measure download "$tests/updater_bench" download "$base/VONK" "$work/dl"
dl_s=$secs dl_k=$kib
cmp -s "$work/dl/tmp/setup.rar" "$work/curl.out" || { echo "downloaded package differs" >&2; exit 1; }
printf 'download %s MiB   %7.3f s  %6s MiB   curl %7.3f s  %6s MiB   ratio %s   goal <= 1.3\n' \
    "$pkg_mb" "$dl_s" "$(mib "$dl_k")" "$curl_s" "$(mib "$curl_k")" "$(ratio "$dl_s" "$curl_s")"
rm -rf "$work/dl" "$work/curl.out" "$work/files/VONK/uploads/soft/setup.rar"

# ---- check and installation of $files files of $file_kb KiB
src=$work/src
for i in $(seq 1 "$files"); do
    d=$src/d$((i % 20)); mkdir -p "$d"
    head -c $((file_kb * 1024)) /dev/urandom > "$d/f$i.bin"
done
prog=$work/prog
mkdir -p "$prog/tmp"
sqlite3 "$prog/project.mdb" < "$here/tests/fixtures/project.sql"
/usr/bin/python3 "$here/tests/updater/make_package.py" "$prog/tmp/setup.rar" 5 "$src"
"$bin/signtool" keygen "$work/secret.key" "$work/public.key"
"$bin/signtool" sign "$prog/tmp/setup.rar" "$work/secret.key" 3.1 t VONK
rm -rf "$src"
cat "$prog/tmp/setup.rar" > /dev/null
mkdir -p "$work/bsd"
measure bsdtar bsdtar -xf "$prog/tmp/setup.rar" -C "$work/bsd"
bsd_s=$secs bsd_k=$kib
rm -rf "$work/bsd"
measure install "$tests/updater_bench" install "$prog" "$(cat "$work/public.key")" 3.1 t VONK
in_s=$secs in_k=$kib
printf 'install %s files  %7.3f s  %6s MiB   bsdtar %7.3f s  %6s MiB   ratio %s   goal <= 2\n' \
    "$files" "$in_s" "$(mib "$in_k")" "$bsd_s" "$(mib "$bsd_k")" "$(ratio "$in_s" "$bsd_s")"
