# Sourced by the demo scripts: the programs a demo starts in the background, and ending
# exactly those (never a process by its name).
# AS_USER (an array, empty by default) is put before the command, e.g. (as_user).

# start_own PIDFILE LOG PROGRAM ARGS...: starts a program in the background, its output
# into LOG, and prints its pid, which the program writes itself ($! may be sudo's). The
# job is disowned: when the demo or Quillet ends it, the shell reports nothing. It holds
# none of the caller's outputs, so $(start_own ...) returns at once. A stand-in server of
# tests/peers ends with the demo's own shell (EXAMWS_PEER_ENDS_WITH), never with the
# short-lived subshell of $(...) that started it.
start_own() {
  local pidfile="$1"
  ${AS_USER[@]+"${AS_USER[@]}"} bash -c 'echo $$ > "$1"; log="$2"; export EXAMWS_PEER_ENDS_WITH="$3"; shift 3
    exec "$@" > "$log" 2>&1' start-own "$1" "$2" "$$" "${@:3}" < /dev/null > /dev/null 2>&1 &
  disown $!
  # a busy machine may take a while to start even a shell
  for _ in $(seq 1 600); do [ -s "$pidfile" ] && break; sleep 0.1; done
  cat "$pidfile" 2>/dev/null || true
}

# is_own PID MARK: true while process PID is still the one the demo started: one word of
# its command line is MARK, a path of this demo (a pid is reused once its process ended).
is_own() {
  [ -n "$1" ] && [ -r "/proc/$1/cmdline" ] && tr '\0' '\n' 2>/dev/null < "/proc/$1/cmdline" | grep -qxF -- "$2"
}

# end_own PID MARK: ends process PID when it is still ours, and waits a while until it
# is gone.
end_own() {
  is_own "$1" "$2" || return 0
  kill "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do is_own "$1" "$2" || return 0; sleep 0.1; done
}

# start_watched PIDFILE ENDFILE PROGRAM ARGS...: like start_own, through a watcher that
# outlives what ends the program and then writes into ENDFILE how it ended ("exit N" or
# "signal N"). The program gets the signal dispositions the watcher was started with (an
# interrupt from the terminal reaches it as it would reach the program itself); the
# watcher itself ignores the signals that end a group. Prints the program's pid.
start_watched() {
  local pidfile="$1" endfile="$2"
  shift 2
  ${AS_USER[@]+"${AS_USER[@]}"} /usr/bin/python3 -c '
import os, signal, sys
pidfile, endfile, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
ending = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# what the program would have had (Python puts its own handler on SIGINT unless ignored)
inherited = {s: (signal.SIG_DFL if signal.getsignal(s) is signal.default_int_handler else signal.getsignal(s))
             for s in ending}
for s in ending:
    signal.signal(s, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    for s, handler in inherited.items():
        signal.signal(s, handler)
    try:
        os.execv(argv[0], argv)
    finally:
        os._exit(127)
with open(pidfile, "w") as f:
    f.write("%d\n" % pid)
while True:
    try:
        _, status = os.waitpid(pid, 0)
        break
    except InterruptedError:
        continue
how = "signal %d" % os.WTERMSIG(status) if os.WIFSIGNALED(status) else "exit %d" % os.WEXITSTATUS(status)
with open(endfile, "w") as f:
    f.write(how + "\n")
' "$pidfile" "$endfile" "$@" < /dev/null > /dev/null 2>&1 &
  disown $!
  for _ in $(seq 1 50); do [ -s "$pidfile" ] && break; sleep 0.1; done
  cat "$pidfile" 2>/dev/null || true
}

# ended_how ENDFILE WHO: says what ended a program of start_watched, given that the demo
# itself ended it (WHO = script) or not (WHO empty). Quillet's closer ends a program with
# SIGKILL; the demo script with SIGTERM.
ended_how() {
  if [ "$2" = script ]; then
    echo "not closed by Quillet, ended now by the demo script"
    return
  fi
  local how=""
  for _ in $(seq 1 50); do [ -s "$1" ] && break; sleep 0.1; done
  how="$(cat "$1" 2>/dev/null || true)"
  if [ "$how" = "signal 9" ]; then
    echo "closed by Quillet (SIGKILL, the signal of its closer)"
  elif [ "${how%% *}" = signal ]; then
    local n="${how#signal }" hint=""
    [ "$n" = 2 ] && hint=" (Ctrl-C in the terminal)"
    echo "ended by SIG$(kill -l "$n" 2>/dev/null || echo "$n") from outside the demo$hint, not by Quillet"
  elif [ -n "$how" ]; then
    echo "ended by itself (${how/exit/status}), not by Quillet"
  else
    echo "no longer running; what ended it is unknown"
  fi
}
