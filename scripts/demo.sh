#!/usr/bin/env bash
# The demo workstation: installs what is needed, builds Quillet, makes a TEST2-layout
# client folder with one candidate in a temporary place and starts Quillet there.
# With DISPLAY set it opens on the screen; without one it runs under Xvfb and saves a
# screenshot of the login window. The demo's login password is made afresh and printed
# (DEMO_PASSWORD chooses it).
# Quillet closes only the demo's own stand-in browser and office program, which this
# script starts; when the demo ends, the script ends what it started (the stand-in
# server, the stand-ins still running), says what ended each stand-in (Quillet's closer,
# the script, or a signal from outside such as Ctrl-C) and removes the server's folder. The demo
# workstation's folder stays, and the script says where; Quillet's own files (state,
# settings, caches) go to its home/ folder, never to the user's home.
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

AS_USER=(as_user)
source scripts/demo-processes.sh

bash scripts/install-deps.sh
as_user cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
as_user cmake --build build --target Quillet archiver_exe judgehost judge_standin

STATE="$(as_user mktemp -d /tmp/quillet-server.XXXXXX)"
SERVER_PID=
STANDINS=()  # "pid path" of each stand-in program started here
DEMO=
cleanup() {
  set +e
  end_own "$SERVER_PID" "$STATE/script.json"
  local s pid path who
  for s in "${STANDINS[@]}"; do
    pid="${s%% *}" path="${s#* }" who=
    if is_own "$pid" "$path"; then
      end_own "$pid" "$path"
      who=script
    fi
    echo "Stand-in $(basename "$path"): $(ended_how "$STATE/$(basename "$path").end" "$who")"
  done
  rm -rf "$STATE"
  if [ -n "$DEMO" ] && [ -s "$DEMO/password.txt" ]; then
    echo "Demo workstation: $DEMO (login password: $(cat "$DEMO/password.txt"))"
    echo "The demo workstation stays there; rm -rf $DEMO removes it."
  fi
}
trap cleanup EXIT

# The stand-in examination server on a free loopback port, ended with the demo.
as_user cp tools/demo-server.json "$STATE/script.json"
SERVER_PID="$(start_own "$STATE/pid" "$STATE/server.log" /usr/bin/python3 tests/peers/exam_server.py --port 0 \
  --port-file "$STATE/port" --script "$STATE/script.json" --record "$STATE/requests.jsonl" --store "$STATE/uploads")"
# a busy machine may take a while to start the interpreter
for _ in $(seq 1 600); do [ -s "$STATE/port" ] && break; is_own "$SERVER_PID" "$STATE/script.json" || break; sleep 0.1; done
[ -s "$STATE/port" ] || { echo "demo: the stand-in server did not start:" >&2; cat "$STATE/server.log" >&2; exit 1; }
export DEMO_SERVER="http://127.0.0.1:$(cat "$STATE/port")"
# The server names itself as the upload server of the hand-in: give it its real port
# (the server rereads its script when the file changes).
as_user sed -i "s#http://127.0.0.1:8080#$DEMO_SERVER#g" "$STATE/script.json"
echo "Stand-in examination server: $DEMO_SERVER (requests recorded in $STATE/requests.jsonl while the demo runs)"

DEMO="$(as_user mktemp -d /tmp/quillet-demo.XXXXXX)"
as_user env DEMO_SERVER="$DEMO_SERVER" ${DEMO_PASSWORD:+DEMO_PASSWORD="$DEMO_PASSWORD"} bash tools/make-demo.sh "$DEMO"
PASSWORD="$(cat "$DEMO/password.txt")"
APP="$DEMO/client/Quillet"
# The program's own home inside the demo folder: the user's home stays as it was. The X
# display's key stays where it was found.
X_KEY="${XAUTHORITY:-$(as_user sh -c 'echo "$HOME"')/.Xauthority}"
as_user mkdir -m 700 -p "$DEMO/home"
RUN_ENV=(env EXAMWS_SETTINGS="$DEMO/settings.ini" LANG=C.UTF-8 HOME="$DEMO/home"
  XDG_CONFIG_HOME="$DEMO/home/.config" XDG_STATE_HOME="$DEMO/home/.local/state"
  XDG_DATA_HOME="$DEMO/home/.local/share" XDG_CACHE_HOME="$DEMO/home/.cache")

# The programs Quillet closes: a hand-in or a backup ends the browser, a scoring run the
# office program.
for exe in "$DEMO"/standins/demo-*; do
  STANDINS+=("$(start_watched "$STATE/$(basename "$exe").pid" "$STATE/$(basename "$exe").end" "$exe" infinity) $exe")
  echo "Stand-in that Quillet closes: $(basename "$exe") (pid ${STANDINS[-1]%% *})"
done

if [ -n "${DISPLAY:-}" ]; then
  echo "Starting Quillet on $DISPLAY (login password: $PASSWORD)"
  # Through a shell of its own whose messages are dropped: when Quillet is ended by a
  # signal, that shell, not this script, would say "Terminated".
  as_user "${RUN_ENV[@]}" DISPLAY="$DISPLAY" XAUTHORITY="$X_KEY" \
    bash -c '"$1" 2>&3 3>&-; exit $?' quillet "$APP" 3>&2 2>/dev/null || echo "Quillet ended with status $?"
else
  SHOT="$DEMO/login.png"
  echo "No DISPLAY: running Quillet under Xvfb for a screenshot of its login window"
  # Inside the virtual display: start the program, wait for its login window, take the
  # screenshot, then end the program that this script started (disowned: the shell
  # reports nothing when it ends).
  as_user xvfb-run -a -s "-screen 0 1280x800x24" "${RUN_ENV[@]}" bash -c '
    "$1" & pid=$!
    disown "$pid"
    for _ in $(seq 1 50); do
      if command -v xwininfo >/dev/null; then
        xwininfo -root -tree 2>/dev/null | grep -q "程序登录" && break
      elif [ "$_" -ge 20 ]; then break; fi
      sleep 0.2
    done
    sleep 0.5
    /usr/bin/import -window root "$2"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  ' demo "$APP" "$SHOT"
  echo "Screenshot of the login window: $SHOT"
fi
