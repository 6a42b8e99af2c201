#!/usr/bin/env bash
# The demo workstation: installs what is needed, builds Quillet, makes a TEST2-layout
# client folder with one candidate in a temporary place and starts Quillet there.
# With DISPLAY set it opens on the screen; without one it runs under Xvfb and saves a
# screenshot of the login window. The demo's login password is made afresh and printed
# (DEMO_PASSWORD chooses it).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

# Under sudo, build and run as the user who called it, so the build folder, the demo
# folder and the window belong to that user.
as_user() {
  if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    sudo -u "$SUDO_USER" -H -- "$@"
  else
    "$@"
  fi
}

bash scripts/install-deps.sh
as_user cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
as_user cmake --build build --target Quillet archiver_exe judgehost judge_standin

# The stand-in examination server on a free loopback port, ended with the demo.
STATE="$(as_user mktemp -d /tmp/quillet-server.XXXXXX)"
as_user cp tools/demo-server.json "$STATE/script.json"
# The server writes its own pid before it starts ($! may be sudo's under as_user), so the
# demo ends exactly the process it started.
as_user bash -c 'echo $$ > "$1/pid"; exec /usr/bin/python3 tests/peers/exam_server.py --port 0 \
  --port-file "$1/port" --script "$1/script.json" --record "$1/requests.jsonl" --store "$1/uploads" \
  > "$1/server.log" 2>&1' demo-server "$STATE" &
stop_server() {
  local pid
  pid="$(cat "$STATE/pid" 2>/dev/null || true)"
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
}
trap stop_server EXIT
for _ in $(seq 1 50); do [ -s "$STATE/port" ] && break; sleep 0.1; done
[ -s "$STATE/port" ] || { echo "demo: the stand-in server did not start ($STATE/server.log)" >&2; exit 1; }
export DEMO_SERVER="http://127.0.0.1:$(cat "$STATE/port")"
# The server names itself as the upload server of the hand-in: give it its real port
# (the server rereads its script when the file changes).
as_user sed -i "s#http://127.0.0.1:8080#$DEMO_SERVER#g" "$STATE/script.json"
echo "Stand-in examination server: $DEMO_SERVER (requests recorded in $STATE/requests.jsonl)"

DEMO="$(as_user mktemp -d /tmp/quillet-demo.XXXXXX)"
as_user env DEMO_SERVER="$DEMO_SERVER" ${DEMO_PASSWORD:+DEMO_PASSWORD="$DEMO_PASSWORD"} bash tools/make-demo.sh "$DEMO"
PASSWORD="$(cat "$DEMO/password.txt")"
APP="$DEMO/client/Quillet"
RUN_ENV=(env EXAMWS_SETTINGS="$DEMO/settings.ini" LANG=C.UTF-8)

if [ -n "${DISPLAY:-}" ]; then
  echo "Starting Quillet on $DISPLAY (login password: $PASSWORD)"
  as_user "${RUN_ENV[@]}" DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} "$APP"
else
  SHOT="$DEMO/login.png"
  echo "No DISPLAY: running Quillet under Xvfb for a screenshot of its login window"
  # Inside the virtual display: start the program, wait for its login window, take the
  # screenshot, then end the program that this script started.
  as_user xvfb-run -a -s "-screen 0 1280x800x24" "${RUN_ENV[@]}" bash -c '
    "$1" & pid=$!
    for _ in $(seq 1 50); do
      if command -v xwininfo >/dev/null; then
        xwininfo -root -tree 2>/dev/null | grep -q "程序登录" && break
      elif [ "$_" -ge 20 ]; then break; fi
      sleep 0.2
    done
    sleep 0.5
    /usr/bin/import -window root "$2"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  ' demo "$APP" "$SHOT"
  echo "Screenshot of the login window: $SHOT"
fi
echo "Demo workstation: $DEMO (login password: $PASSWORD)"
