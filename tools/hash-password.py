#!/usr/bin/env python3
"""Prints the settings value of a login password: a salted PBKDF2-SHA256 hash.

Usage: tools/hash-password.py [PASSWORD]   (asks for it twice when not given)
Put the printed value under [login] as password_hash=... in the settings file
($EXAMWS_SETTINGS or ~/.config/examws/settings.ini, mode 0600). No password ships with
the programs: without this line nobody can log in.
"""
import getpass, hashlib, os, sys

if len(sys.argv) > 1:
    pw = sys.argv[1]
else:
    pw = getpass.getpass("Password: ")
    if getpass.getpass("Again: ") != pw:
        sys.exit("hash-password.py: the two entries differ")
if not pw:
    sys.exit("hash-password.py: an empty password is not allowed")
iterations = 200000
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", pw.encode("utf-8"), salt, iterations, 32)
print(f"pbkdf2-sha256${iterations}${salt.hex()}${digest.hex()}")
