#!/usr/bin/env bash
# The launcher's demo: builds Telquist, makes the demo client folder (tools/make-demo.sh),
# and starts Telquist there against the stand-in examination server, which offers
# version 3.1 as a signed update package. Telquist registers, checks the server and the
# version, downloads the package in ranges, checks its signature, installs it and starts
# the package's start.exe, which records that it ran and starts the exam client
# stand-in. With DISPLAY set it runs on the screen; without one, under Xvfb.
#   scripts/demo-telquist.sh [DEMO_DIR]
# The stand-in server lives only while the script runs; its folder is removed at the end.
# Should it end before Telquist is done, the script says so, closes Telquist and fails
# (Telquist could only show that the server cannot be reached). Without a display,
# Telquist gets DEMO_TIMEOUT seconds (600): nobody could answer a window there.
# Telquist's own files (its log, what Qt keeps) go to the demo folder's home/, never to
# the user's home.
# The demo folder is removed too when the script made it; a DEMO_DIR given stays (a run
# in a DEMO_DIR that holds an earlier demo makes a new one there).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
source scripts/demo-processes.sh

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Telquist regcomponent signtool Quillet archiver_exe

if [ $# -ge 1 ]; then
  mkdir -p "$1"
  DEMO="$(cd "$1" && pwd)"
  KEEP=1
  # what this script added to an earlier demo there (tools/make-demo.sh replaces the rest)
  [ -e "$DEMO/.examws-demo" ] && rm -rf -- "$DEMO/Desktop" "$DEMO/system"
else
  DEMO="$(mktemp -d /tmp/telquist-demo.XXXXXX)"
  KEEP=0
fi
STATE="$(mktemp -d /tmp/telquist-demo-server.XXXXXX)"
SERVER_PID=
CLIENT="$DEMO/client"
cleanup() {
  set +e
  end_own "$(cat "$STATE/telquist.pid" 2>/dev/null)" "$CLIENT/Telquist.exe"
  end_own "$SERVER_PID" "$STATE/script.json"
  rm -rf "$STATE"  # the server's files and the secret key made for this run only
  if [ "$KEEP" = 1 ]; then
    [ -e "$DEMO/.examws-demo" ] &&
      echo "demo folder: $DEMO (stays; its stand-in server has ended: run scripts/demo-telquist.sh $DEMO to run the demo there again)"
  else
    rm -rf "$DEMO"
  fi
}
trap cleanup EXIT

# A key pair made now; the secret key stays in the server's temporary folder.
build/bin/signtool keygen "$STATE/secret.key" "$STATE/public.key"

# The update package: a note, and start.exe that records its start and starts the client.
PKG="$STATE/package"
mkdir -p "$PKG" "$STATE/files/VONK/uploads/soft"
printf '版本 3.1：演示升级包\n' > "$PKG/升级说明.txt"
cat > "$PKG/start.exe" <<'SH'
#!/bin/sh
here=$(dirname "$0")
echo "start.exe ran at $(date '+%F %T')" >> "$here/started.log"
exec "$here/Telquist.dll"
SH
/usr/bin/python3 tests/updater/make_package.py "$STATE/files/VONK/uploads/soft/setup.rar" 5 "$PKG"
VERSION=3.1 UPDATED="2026-03-01 08:00:00" RELEASE=31
build/bin/signtool sign "$STATE/files/VONK/uploads/soft/setup.rar" "$STATE/secret.key" "$VERSION" "$UPDATED" VONK "$RELEASE"

cat > "$STATE/script.json" <<JSON
{
  "POST /VONK/xmlRequest/XmlCheckServerStatus.aspx": {"body": "<root><error></error></root>"},
  "POST /VONK/xmlRequest/Xmlclientversion.aspx":
    {"body": "<root><error></error><version_no>$VERSION</version_no><update_time>$UPDATED</update_time><soft_cmt>演示升级</soft_cmt></root>"}
}
JSON
SERVER_PID="$(start_own "$STATE/pid" "$STATE/server.log" /usr/bin/python3 tests/peers/exam_server.py --port 0 \
  --port-file "$STATE/port" --script "$STATE/script.json" --files "$STATE/files" --record "$STATE/requests.jsonl" \
  --store "$STATE/store")"
server_gone() { ! is_own "$SERVER_PID" "$STATE/script.json"; }
# one line: what the server said last
server_ended() {
  echo "demo: the stand-in examination server ended $1 (its last words: $(tail -n 1 "$STATE/server.log" 2>/dev/null | tr -d '\r' || true))" >&2
}
# a busy machine may take a while to start the interpreter
for _ in $(seq 1 600); do [ -s "$STATE/port" ] && break; server_gone && break; sleep 0.1; done
if ! [ -s "$STATE/port" ]; then
  if server_gone; then server_ended "before it listened"; else echo "demo: the stand-in server did not listen within 60 s" >&2; fi
  exit 1
fi
export DEMO_SERVER="http://127.0.0.1:$(cat "$STATE/port")"
echo "Stand-in examination server: $DEMO_SERVER"

bash tools/make-demo.sh "$DEMO" build/src/quillet/Quillet >/dev/null
install -m 755 build/bin/Telquist.exe "$CLIENT/Telquist.exe"
install -m 755 build/bin/regcomponent "$CLIENT/regcomponent"
# the exam client stand-in: records that it was started
install -m 755 tests/peers/stand_in_program.sh "$CLIENT/Telquist.dll"
mkdir -p "$DEMO/Desktop"
cat >> "$DEMO/settings.ini" <<INI

[updater]
system_folder=$DEMO/system
desktop_folder=$DEMO/Desktop
public_key=$(cat "$STATE/public.key")
INI

echo "Starting Telquist in $CLIENT"
mkdir -m 700 -p "$DEMO/home"
RUN=(env EXAMWS_SETTINGS="$DEMO/settings.ini" LANG=C.UTF-8 HOME="$DEMO/home" XDG_CONFIG_HOME="$DEMO/home/.config"
  XDG_STATE_HOME="$DEMO/home/.local/state" XDG_DATA_HOME="$DEMO/home/.local/share" XDG_CACHE_HOME="$DEMO/home/.cache"
  "$CLIENT/Telquist.exe")
# on a display, its key stays where it was found
# (xvfb-run's shell would add a line "Terminated" when the demo closes Telquist)
on_screen() {
  if [ -n "${DISPLAY:-}" ]; then
    XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}" "$@"
  else
    xvfb-run -a -s "-screen 0 1280x800x24" "$@" 2> >(grep --line-buffered -vx Terminated >&2)
  fi
}
# In the background, writing its pid, while the script watches the server.
on_screen bash -c 'echo $$ > "$0"; exec "$@"' "$STATE/telquist.pid" "${RUN[@]}" < /dev/null &
RUNNER=$!
LIMIT="${DEMO_TIMEOUT:-600}"
[ -n "${DISPLAY:-}" ] && LIMIT=
START=$SECONDS
while kill -0 "$RUNNER" 2>/dev/null; do
  if server_gone; then
    server_ended "while Telquist was running: the demo closes Telquist and fails"
    end_own "$(cat "$STATE/telquist.pid" 2>/dev/null)" "$CLIENT/Telquist.exe"
    wait "$RUNNER" 2>/dev/null || true
    exit 1
  fi
  if [ -n "$LIMIT" ] && [ $((SECONDS - START)) -ge "$LIMIT" ]; then
    echo "demo: Telquist still ran after $LIMIT s without a display: the demo closes it and fails" >&2
    end_own "$(cat "$STATE/telquist.pid" 2>/dev/null)" "$CLIENT/Telquist.exe"
    wait "$RUNNER" 2>/dev/null || true
    exit 1
  fi
  sleep 0.5
done
wait "$RUNNER" || echo "(Telquist ended with status $?)"
if server_gone; then server_ended "before the end of the demo"; exit 1; fi

for _ in $(seq 1 50); do grep -q '^Telquist.dll' "$CLIENT/started.log" 2>/dev/null && break; sleep 0.1; done
echo "--- what ran (client folder's started.log):"
cat "$CLIENT/started.log" 2>/dev/null || echo "(nothing)"
echo "--- installed version (project.mdb, versions) and release number:"
sqlite3 "$CLIENT/project.mdb" 'SELECT version, updatetime, updatecmt, versionT FROM versions' 2>/dev/null || echo "(unreadable)"
sqlite3 "$CLIENT/project.mdb" 'SELECT versionT, release FROM versionrelease' 2>/dev/null || echo "(none recorded)"
echo "--- desktop link: $(ls "$DEMO/Desktop")"
echo "--- requests to the server:"
[ -s "$STATE/requests.jsonl" ] || { echo "(none recorded)"; exit 1; }
/usr/bin/python3 -c 'import json,sys
for l in open(sys.argv[1]):
    r = json.loads(l)
    print(r["method"], r["path"], "(ranges)" if any(k.lower() == "range" for k, v in r["headers"]) else "")' \
  "$STATE/requests.jsonl" | uniq -c
