#!/usr/bin/env python3
"""Prints the settings value of a login password: a salted PBKDF2-SHA256 hash.

Usage: tools/hash-password.py                     asks for the password twice, without echo
       tools/hash-password.py < file-or-pipe      reads it from the first line of standard input
The password is never taken from the command line, where the process list and the shell's
history would show it.
Put the printed value under [login] as password_hash=... in the settings file
($EXAMWS_SETTINGS or ~/.config/examws/settings.ini, mode 0600, owned by the user who runs
the programs). No password ships with the programs: without this line nobody can log in.
"""
import getpass, hashlib, os, sys

USAGE = ("usage: hash-password.py  (takes no arguments: it asks for the password, "
         "or reads it from standard input when that is not a terminal)")

if len(sys.argv) > 1:
    print(USAGE, file=sys.stderr)
    sys.exit(2)
if sys.stdin.isatty():
    pw = getpass.getpass("Password: ")
    if getpass.getpass("Again: ") != pw:
        sys.exit("hash-password.py: the two entries differ")
else:
    pw = sys.stdin.readline()
    # the line's end is not part of the password; everything else is, blanks included
    if pw.endswith("\n"):
        pw = pw[:-1]
    if pw.endswith("\r"):
        pw = pw[:-1]
if not pw:
    sys.exit("hash-password.py: an empty password is not allowed")
iterations = 200000
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", pw.encode("utf-8"), salt, iterations, 32)
print(f"pbkdf2-sha256${iterations}${salt.hex()}${digest.hex()}")
