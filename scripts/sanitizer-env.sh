# Sourced: the sanitizer settings of every process of a run, child processes included.
# Reports go to files in $SANITIZER_LOGS (one per process that reported), so a report of a
# child whose output nobody reads still fails the run. Leaks are reported, except the ones
# of Qt and the system that tests/sanitizer/lsan.supp names.
: "${SANITIZER_LOGS:?}"
_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$SANITIZER_LOGS"
export ASAN_OPTIONS="log_path=$SANITIZER_LOGS/asan:halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$SANITIZER_LOGS/ubsan:halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$_root/tests/sanitizer/lsan.supp:print_suppressions=0"
unset _root

# Prints every report and fails when there is one.
sanitizer_verdict() {
    shopt -s nullglob
    local logs=("$SANITIZER_LOGS"/*)
    shopt -u nullglob
    if [ ${#logs[@]} -eq 0 ]; then
        echo "sanitizers: no reports"
        return 0
    fi
    for f in "${logs[@]}"; do
        echo "=== $f"
        cat "$f"
    done
    echo "sanitizers: ${#logs[@]} report(s) in $SANITIZER_LOGS" >&2
    return 1
}
