#!/bin/bash
# The maintenance tool's start: time from starting the process to the first complete
# paint of its login window, against a minimal Qt Widgets program that shows the same
# window, as whole processes under one Xvfb server (xcb platform). PAIRS pairs, the side
# that goes first alternating; one run of each before them is not counted (page cache,
# font cache). Printed: min/median/max of each side's time, the pairs' ratios, the peak
# resident memory at the paint and the number of shared objects mapped at the paint.
#   bench/start_bench.sh [BUILD_DIR]
# env: PAIRS=9
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ -d "$build" ] || { echo "build first: there is no build folder $build" >&2; exit 1; }
build=$(cd "$build" && pwd)
quillet=$build/src/quillet/Quillet
minimal=$build/tests/start_bench_minimal
probe=$build/tests/libstart_paint_probe.so
for p in "$quillet" "$minimal" "$probe"; do
    [ -e "$p" ] || { echo "build first: $p is missing" >&2; exit 1; }
done
for c in xvfb-run sqlite3 /usr/bin/python3; do
    command -v "$c" > /dev/null || { echo "$c is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done
pairs=${PAIRS:-9}
[[ $pairs =~ ^[1-9][0-9]*$ ]] || { echo "PAIRS must be a number of at least 1" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/start_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A ready workstation as the demo makes it. The server it names is never asked: the
# login window comes before any request (a closed loopback port, should that change).
DEMO_SERVER=http://127.0.0.1:9 DEMO_PASSWORD=bench bash "$here/tools/make-demo.sh" "$work/ws" "$quillet" \
    > "$work/make-demo.log" 2>&1 || { cat "$work/make-demo.log" >&2; exit 1; }
mkdir -m 700 "$work/runtime"

cat > "$work/runner.py" <<'PY'
import os, signal, statistics, subprocess, sys, threading, time

work, quillet, minimal, probe, pairs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
TITLE = "程序登录"
sides = {"Quillet": (quillet, "ws::frmLogin"), "minimal": (minimal, "QWidget")}

env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANGUAGE", "LD_PRELOAD")}
# The session bus names a socket that is not there, so Qt's connection to it fails at once.
# With no address at all, libdbus would fork the program to start a bus through
# dbus-launch, a cost that grows with the program's mappings and that a desktop session,
# which has its bus, never pays.
env.update(LANG="C.UTF-8", QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
           DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus"),
           EXAMWS_SETTINGS=os.path.join(work, "ws", "settings.ini"), LD_PRELOAD=probe)


def run(side):
    """One start: (seconds to the paint, VmHWM KiB, shared objects)."""
    program, cls = sides[side]
    out = os.path.join(work, "probe.out")
    if os.path.exists(out):
        os.remove(out)
    with open(os.path.join(work, side + ".log"), "wb") as log:
        t0 = time.monotonic_ns()
        p = subprocess.Popen([program], env=dict(env, START_PROBE_OUT=out), cwd=work,
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        # A blocking wait with a kill timer: the runner does not wake up while the program starts.
        timer = threading.Timer(60, p.kill)
        timer.start()
        rc = p.wait()
        timer.cancel()
        if rc == -signal.SIGKILL and not os.path.exists(out):
            sys.exit(f"{side}: no window painted within 60 s")
    try:
        with open(out, encoding="utf-8") as f:
            t1, hwm, nso, got_cls, title = f.read().rstrip("\n").split("\t")
    except (OSError, ValueError):
        with open(os.path.join(work, side + ".log"), errors="replace") as f:
            sys.exit(f"{side} ended (exit status {rc}) without a painted window:\n{f.read()}")
    if (got_cls, title) != (cls, TITLE):
        sys.exit(f"{side}: the first window painted was {got_cls} \"{title}\", not {cls} \"{TITLE}\"")
    return (int(t1) - t0) / 1e9, int(hwm), int(nso)


def mmm(values, fmt):
    return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


run("minimal"), run("Quillet")  # not counted
res = {s: [] for s in sides}
ratios = []
for i in range(pairs):
    order = ["minimal", "Quillet"] if i % 2 == 0 else ["Quillet", "minimal"]
    for s in order:
        res[s].append(run(s))
    ratios.append(res["Quillet"][-1][0] / res["minimal"][-1][0])

print(f"start to the first complete paint of the login window (Xvfb, xcb), {pairs} pairs, min/median/max")
for s in ("Quillet", "minimal"):
    secs = [r[0] * 1000 for r in res[s]]
    peak = max(r[1] for r in res[s]) / 1024
    nso = sorted({r[2] for r in res[s]})
    nso_text = str(nso[0]) if len(nso) == 1 else f"{nso[0]}-{nso[-1]}"
    print(f"  {s:8} {mmm(secs, '%.1f')} ms   peak {peak:.1f} MiB   shared objects {nso_text}")
print(f"  ratio Quillet/minimal {mmm(ratios, '%.2f')}   goal <= 1.2 by median")
PY

# -noreset: otherwise the server starts afresh each time its last client leaves (the keymap
# compiled again, the fonts listed again), and the next start would wait for that.
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" /usr/bin/python3 "$work/runner.py" "$work" "$quillet" "$minimal" "$probe" "$pairs"
