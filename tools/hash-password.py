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
NOT_UTF8 = ("hash-password.py: the password is not UTF-8 text "
            "(type it in a UTF-8 terminal, or save the file as UTF-8)")

if len(sys.argv) > 1:
    print(USAGE, file=sys.stderr)
    sys.exit(2)
if sys.stdin.isatty():
    try:
        pw = getpass.getpass("Password: ")
        again = getpass.getpass("Again: ")
        pw.encode("utf-8")  # the locale may have let bytes through as surrogates
    except UnicodeError:
        sys.exit(NOT_UTF8)
    if again != pw:
        sys.exit("hash-password.py: the two entries differ")
else:
    # bytes, whatever the locale: the file or pipe must hold UTF-8
    line = sys.stdin.buffer.readline()
    # the line's end is not part of the password; everything else is, blanks included
    if line.endswith(b"\n"):
        line = line[:-1]
    if line.endswith(b"\r"):
        line = line[:-1]
    try:
        pw = line.decode("utf-8")
    except UnicodeError:
        sys.exit(NOT_UTF8)
if not pw:
    sys.exit("hash-password.py: an empty password is not allowed")
iterations = 200000
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", pw.encode("utf-8"), salt, iterations, 32)
print(f"pbkdf2-sha256${iterations}${salt.hex()}${digest.hex()}")
