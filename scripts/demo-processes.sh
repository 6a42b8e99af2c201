# Sourced by the demo scripts: the programs a demo starts in the background, and ending
# exactly those (never a process by its name).
# AS_USER (an array, empty by default) is put before the command, e.g. (as_user).

# start_own PIDFILE LOG PROGRAM ARGS...: starts a program in the background, its output
# into LOG, and prints its pid, which the program writes itself ($! may be sudo's). The
# job is disowned: when the demo or Quillet ends it, the shell reports nothing. It holds
# none of the caller's outputs, so $(start_own ...) returns at once.
start_own() {
  local pidfile="$1"
  ${AS_USER[@]+"${AS_USER[@]}"} bash -c 'echo $$ > "$1"; log="$2"; shift 2; exec "$@" > "$log" 2>&1' start-own "$@" \
    < /dev/null > /dev/null 2>&1 &
  disown $!
  for _ in $(seq 1 50); do [ -s "$pidfile" ] && break; sleep 0.1; done
  cat "$pidfile" 2>/dev/null || true
}

# is_own PID MARK: true while process PID is still the one the demo started: one word of
# its command line is MARK, a path of this demo (a pid is reused once its process ended).
is_own() {
  [ -n "$1" ] && [ -r "/proc/$1/cmdline" ] && tr '\0' '\n' < "/proc/$1/cmdline" 2>/dev/null | grep -qxF -- "$2"
}

# end_own PID MARK: ends process PID when it is still ours, and waits a while until it
# is gone.
end_own() {
  is_own "$1" "$2" || return 0
  kill "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do is_own "$1" "$2" || return 0; sleep 0.1; done
}
