#!/usr/bin/env python3
"""Prints the settings value of a login password: a salted PBKDF2-SHA256 hash.

Usage: tools/hash-password.py [PASSWORD]   (asks for it when not given)
Put the printed line under [login] as password_hash=... in the settings file.
"""
import getpass, hashlib, os, sys

pw = sys.argv[1] if len(sys.argv) > 1 else getpass.getpass("Password: ")
iterations = 200000
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", pw.encode("utf-8"), salt, iterations, 32)
print(f"pbkdf2-sha256${iterations}${salt.hex()}${digest.hex()}")
