"""Ties a stand-in server to the test that started it: the kernel ends the server with
SIGKILL when that test ends, however it ends (a test cut short by its time limit runs no
clean-up). Standard library only."""
import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1


def end_with_parent():
    parent = os.getppid()
    try:
        if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL) != 0:
            return
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # the test ended before the signal was set
        sys.exit(1)
