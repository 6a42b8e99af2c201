"""Ties a stand-in server to the process that it must not outlive, named by its pid in the
environment variable EXAMWS_PEER_ENDS_WITH (the tests name themselves, a demo names its own
long-lived shell). Without it the server is not tied: whoever started it ends it.

When that process is the server's parent, the kernel ends the server with SIGKILL as the
parent ends, however it ends (a test cut short by its time limit runs no clean-up). When it
is not (the server was started through a starter that may exit at once, such as a command
substitution's subshell), the server watches that process and ends itself when it is gone:
a starter that exits never takes the server with it. Standard library only."""
import ctypes
import os
import select
import signal
import sys
import threading

PR_SET_PDEATHSIG = 1
ENV = "EXAMWS_PEER_ENDS_WITH"


def _watch(pid):
    """Ends this process once `pid` has ended."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        os._exit(1)
    except OSError:
        fd = None

    def wait():
        if fd is not None:
            select.select([fd], [], [])
        else:  # no pidfd here: look now and then
            while True:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                except PermissionError:
                    pass
                threading.Event().wait(0.5)
        os.kill(os.getpid(), signal.SIGKILL)

    threading.Thread(target=wait, name="peerlife", daemon=True).start()


def end_with_parent():
    value = os.environ.get(ENV, "").strip()
    if not value:
        return
    try:
        pid = int(value)
    except ValueError:
        sys.exit("%s=%r is not a process id" % (ENV, value))
    if pid <= 1:
        sys.exit("%s=%r is not a process to end with" % (ENV, value))
    if os.getppid() == pid:
        try:
            if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL) == 0:
                if os.getppid() != pid:  # it ended before the signal was set
                    os._exit(1)
                return
        except (OSError, AttributeError):
            pass
    _watch(pid)
