#!/bin/bash
# The launcher: cold start to its decision against a minimal Qt Widgets program (one run
# each), the ranged download against one curl GET, and the check plus installation of a
# package against the same work done by standard tools (sha256sum of the package, bsdtar
# unpacking it, sync). The last two run PAIRS pairs, ours and the
# reference alternately (which goes first alternates too), at the full size and at a
# quarter of it; printed: wall time min/median/max, the pairs' ratios min/median/max and
# peak memory.
#   bench/updater_bench.sh [BUILD_DIR]
# env: LIBS=20 component libraries, PKG_MB=100 download size, FILES=2000 and FILE_KB=100
# for the installed package, PAIRS=5, PARTS="start download install" (which to run; "room"
# adds the smallest file system that installs the package, found on a tmpfs: root only;
# "recovery" adds the recovery after a cut half-way through the replacement against the
# installation of the same package, FILES files in 20 and in FILES folders).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
bin=$build/bin
tests=$build/tests
for p in "$bin/Telquist.exe" "$bin/regcomponent" "$bin/signtool" "$tests/updater_bench" "$tests/updater_bench_minimal" \
         "$tests/updater/components/libstand_in_component_quick.so"; do
    [ -e "$p" ] || { echo "build first: $p is missing" >&2; exit 1; }
done
libs=${LIBS:-20} pkg_mb=${PKG_MB:-100} files=${FILES:-2000} file_kb=${FILE_KB:-100} pairs=${PAIRS:-5}
parts=" ${PARTS:-start download install} "

work=$(mktemp -d "${TMPDIR:-/tmp}/updater_bench.XXXXXX")
server_pid=
cleanup() {
    mountpoint -q "$work/room" 2>/dev/null && umount "$work/room"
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
# stats V...: "min median max" of the values
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f %.3f %.3f", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'; }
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
chmod 600 "$work/settings.ini"
export EXAMWS_SETTINGS=$work/settings.ini QT_QPA_PLATFORM=offscreen

# pairs_of NAME REFNAME: $pairs pairs of the commands that NAME_ref and NAME_ours put in
# cmd, each run after NAME_prep and followed by NAME_clean, the first of a pair alternating.
# Prints one line: times, ratios and the largest peak memory of each side.
pairs_of() {
    local name=$1 i side
    local -a ref_t=() our_t=() ratios=()
    local ref_k=0 our_k=0 r o
    for i in $(seq 1 "$pairs"); do
        for side in $( ((i % 2)) && echo "ref ours" || echo "ours ref"); do
            "${name}_prep"
            "${name}_$side"
            measure "$name.$side" "${cmd[@]}"
            "${name}_clean"
            if [ "$side" = ref ]; then r=$secs; ((kib > ref_k)) && ref_k=$kib; else o=$secs; ((kib > our_k)) && our_k=$kib; fi
        done
        ref_t+=("$r") our_t+=("$o") ratios+=("$(ratio "$o" "$r")")
    done
    read -r omin omed omax <<<"$(stats "${our_t[@]}")"
    read -r rmin rmed rmax <<<"$(stats "${ref_t[@]}")"
    read -r qmin qmed qmax <<<"$(stats "${ratios[@]}")"
    printf '  ours %.3f/%.3f/%.3f s %6s MiB | %s %.3f/%.3f/%.3f s %6s MiB | ratio %.2f/%.2f/%.2f\n' \
        "$omin" "$omed" "$omax" "$(mib "$our_k")" "$2" "$rmin" "$rmed" "$rmax" "$(mib "$ref_k")" "$qmin" "$qmed" "$qmax"
}

if [[ $parts == *" start "* ]]; then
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
fi

# ---- download in 1024000-byte ranges
soft=$work/files/VONK/uploads/soft
download_prep() { rm -rf "$work/dl" "$work/curl.out"; mkdir -p "$work/dl"; }
download_ref() { cmd=(curl -sS -o "$work/curl.out" "$base/VONK/uploads/soft/setup.rar"); }
download_ours() { cmd=("$tests/updater_bench" download "$base/VONK" "$work/dl"); }
download_clean() {
    if [ -e "$work/dl/tmp/setup.rar" ]; then
        cmp -s "$work/dl/tmp/setup.rar" "$soft/setup.rar" || { echo "downloaded package differs" >&2; exit 1; }
    fi
    if [ -e "$work/curl.out" ]; then cmp -s "$work/curl.out" "$soft/setup.rar" || { echo "curl's copy differs" >&2; exit 1; }; fi
    rm -rf "$work/dl" "$work/curl.out"
}
[[ $parts == *" download "* ]] &&
echo "download in 1024000-byte ranges against one curl GET (min/median/max of $pairs pairs; goal ratio <= 1.3)"
[[ $parts == *" download "* ]] && for mb in "$pkg_mb" $((pkg_mb / 4)); do
    head -c $((mb * 1024 * 1024)) /dev/urandom > "$soft/setup.rar"
    cat "$soft/setup.rar" > /dev/null
    printf ' %s MiB\n' "$mb"
    pairs_of download curl
done
rm -f "$soft/setup.rar"

# ---- check and installation of $files files of $file_kb KiB
"$bin/signtool" keygen "$work/secret.key" "$work/public.key"
sqlite3 "$work/project.mdb" < "$here/tests/fixtures/project.sql"
# make_package N [FOLDERS]: $work/pkgN/setup.rar(.sig), N random files of $file_kb KiB in
# FOLDERS (20) folders (RAR 5, stored)
make_package() {
    mkdir -p "$work/pkg$1"
    /usr/bin/python3 - "$here/tests/archiver" "$work/pkg$1/setup.rar" "$1" "$file_kb" "${2:-20}" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import make_rar
out, n, kb, folders = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
head = make_rar.rar5([])[:-8]  # marker and main header; the last 8 bytes end the archive
with open(out, "wb") as f:
    f.write(head)
    for i in range(1, n + 1):  # one entry at a time: building the whole archive in memory is slow
        f.write(make_rar.rar5([("d%d/f%d.bin" % (i % folders, i), os.urandom(kb * 1024))])[len(head):-8])
    f.write(make_rar.rar5([])[-8:])
PY
    "$bin/signtool" sign "$work/pkg$1/setup.rar" "$work/secret.key" 3.1 t VONK 1
    mkdir -p "$work/pkg$1/ref" && bsdtar -xf "$work/pkg$1/setup.rar" -C "$work/pkg$1/ref"  # to check the result
    cat "$work/pkg$1/setup.rar" > /dev/null
}
install_prep() {
    rm -rf "$work/prog" "$work/bsd"
    mkdir -p "$work/prog/tmp" "$work/bsd"
    cp "$work/project.mdb" "$work/prog/"
    printf '[initInfo]\r\nitem_id=VONK\r\n' > "$work/prog/client.ini"
    ln "$pkg/setup.rar" "$pkg/setup.rar.sig" "$work/prog/tmp/"
    sync  # no side pays for the dirty data of the run before it
}
install_ref() {
    cmd=(bash -c 'sha256sum "$1" > /dev/null && bsdtar -xf "$1" -C "$2" && sync' ref "$pkg/setup.rar" "$work/bsd")
}
install_ours() { cmd=("$tests/updater_bench" install "$work/prog" "$(cat "$work/public.key")" 3.1 t VONK); }
install_clean() {
    if [ -e "$work/prog/project.mdb" ] && [ -n "$(sqlite3 "$work/prog/project.mdb" 'SELECT version FROM versions')" ]; then
        for f in d1/f1.bin d0/f$files.bin; do
            [ -e "$pkg/ref/$f" ] || continue
            cmp -s "$work/prog/$f" "$pkg/ref/$f" || { echo "installation incomplete: $f" >&2; exit 1; }
        done
        [ "$(sqlite3 "$work/prog/project.mdb" "SELECT version FROM versions WHERE versionT = '1'")" = 3.1 ] ||
            { echo "no version row" >&2; exit 1; }
    fi
    rm -rf "$work/prog" "$work/bsd"
}
[[ $parts == *" install "* ]] &&
echo "check and installation against sha256sum + bsdtar + sync (min/median/max of $pairs pairs; goal ratio <= 2)"
[[ $parts == *" install "* ]] && for n in "$files" $((files / 4)); do
    make_package "$n"
    pkg=$work/pkg$n
    printf ' %s files, %s MiB\n' "$n" "$(( $(stat -c %s "$pkg/setup.rar") / 1048576 ))"
    pairs_of install "sha256sum+bsdtar+sync"
    rm -rf "$pkg"
done

# ---- recovery after a cut half-way through the replacement, against the installation
recovery_prep() { install_prep; }
recovery_ref() { install_ours; }
recovery_ours() {
    TELQUIST_CRASH_AT=replacing "$tests/updater_bench" install "$work/prog" "$(cat "$work/public.key")" 3.1 t VONK \
        > /dev/null 2>&1 && { echo "the installation was not cut" >&2; exit 1; } || true
    ls "$work/prog/.journal"/install-*.json > /dev/null || { echo "no record after the cut" >&2; exit 1; }
    sync
    cmd=("$tests/updater_bench" recover "$work/prog" "$(cat "$work/public.key")")
}
recovery_clean() {
    [ "$(sqlite3 "$work/prog/project.mdb" "SELECT version FROM versions WHERE versionT = '1'")" = 3.1 ] ||
        { echo "not installed" >&2; exit 1; }
    install_clean
}
[[ $parts == *" recovery "* ]] &&
echo "recovery after a cut against the installation of the same package (min/median/max of $pairs pairs; goal ratio <= 1.5)"
[[ $parts == *" recovery "* ]] && for folders in 20 "$files"; do
    make_package "$files" "$folders"
    pkg=$work/pkg$files
    printf ' %s files in %s folders, %s MiB\n' "$files" "$folders" "$(( $(stat -c %s "$pkg/setup.rar") / 1048576 ))"
    pairs_of recovery "installation"
    rm -rf "$pkg"
done

# ---- room: the smallest tmpfs over the program folder (the download in its tmp, as on a
# station) on which the check and installation of the package succeed, in 64 KiB steps
room_fits() {  # KIB: 0 when the package installs on a file system of that size
    local ok=1
    mount -t tmpfs -o "size=${1}k,mode=0755" tmpfs "$work/room" || return 1
    mkdir -p "$work/room/tmp" &&
        cp "$work/project.mdb" "$work/room/" 2>/dev/null &&
        cp "$pkg/setup.rar" "$pkg/setup.rar.sig" "$work/room/tmp/" 2>/dev/null &&
        "$tests/updater_bench" install "$work/room" "$(cat "$work/public.key")" 3.1 t VONK > /dev/null 2>&1 &&
        [ "$(sqlite3 "$work/room/project.mdb" "SELECT version FROM versions WHERE versionT = '1'")" = 3.1 ] && ok=0
    umount "$work/room"
    return $ok
}
if [[ $parts == *" room "* ]]; then
    if [ "$(id -u)" != 0 ]; then
        echo "room: skipped (mounting a tmpfs needs root)"
    else
        mkdir -p "$work/room"
        echo "room: the smallest file system that installs the package (download included)"
        for n in "$files" $((files / 4)); do
            [ -e "$work/pkg$n/setup.rar" ] || make_package "$n"
            pkg=$work/pkg$n
            size_kib=$(( $(stat -c %s "$pkg/setup.rar") / 1024 ))
            lo=$size_kib hi=$(( size_kib * 4 + 4096 ))
            room_fits "$hi" || { echo "room: $n files do not install in $hi KiB" >&2; exit 1; }
            while (( hi - lo > 64 )); do
                mid=$(( (lo + hi) / 2 ))
                if room_fits "$mid"; then hi=$mid; else lo=$mid; fi
            done
            printf ' %s files, package %s KiB: %s KiB (%s x the package)\n' "$n" "$size_kib" "$hi" "$(ratio "$hi" "$size_kib")"
            rm -rf "$pkg"
        done
    fi
fi
