#!/usr/bin/env python3
"""Prints the settings value of a login password: a salted PBKDF2-SHA256 hash.

Usage: tools/hash-password.py                     asks for the password twice, without echo
       tools/hash-password.py < file-or-pipe      reads it from the first line of standard input
The password is never taken from the command line, where the process list and the shell's
history would show it. It has one to eight characters and no control characters: the login
window moves the focus to its OK button as the eighth character is typed, so a longer
password could never be typed there.
Put the printed value under [login] as password_hash=... in the settings file
($EXAMWS_SETTINGS or ~/.config/examws/settings.ini, owned by the user who runs the programs).
No password ships with the programs: without this line nobody can log in.
"""
import getpass, hashlib, os, sys, unicodedata

USAGE = ("usage: hash-password.py  (takes no arguments: it asks for the password, "
         "or reads it from standard input when that is not a terminal)")
NOT_UTF8 = ("hash-password.py: the password is not UTF-8 text "
            "(type it in a UTF-8 terminal, or save the file as UTF-8)")
MAX_CHARACTERS = 8  # what the login window's box takes before the focus leaves it


def fail(message):
    sys.exit("hash-password.py: " + message)


def prompt(text):
    try:
        return getpass.getpass(text)
    except (EOFError, KeyboardInterrupt):
        if sys.stderr.isatty():
            print(file=sys.stderr)  # the prompt's line stays open without echo
        fail("no password given")


def checked(pw):
    """The password as it is hashed; fails on one that the login window cannot take."""
    # an editor's byte-order mark is no part of what is typed
    if pw.startswith("\ufeff"):
        pw = pw[1:]
    if not pw:
        fail("an empty password is not allowed")
    if any(unicodedata.category(c) == "Cc" for c in pw):
        fail("the password holds a control character, which cannot be typed into the login window")
    # the login box counts UTF-16 units
    length = len(pw.encode("utf-16-le")) // 2
    if length > MAX_CHARACTERS:
        fail(f"the password has {length} characters; at most {MAX_CHARACTERS} can be typed into the "
             "login window, which moves to its OK button after the eighth")
    return pw


if len(sys.argv) > 1:
    print(USAGE, file=sys.stderr)
    sys.exit(2)
if sys.stdin.isatty():
    try:
        pw = prompt("Password: ")
        pw.encode("utf-8")  # the locale may have let bytes through as surrogates
    except UnicodeError:
        sys.exit(NOT_UTF8)
    # a password that cannot be used is refused before it is asked for again
    checked(pw)
    if prompt("Again: ") != pw:
        fail("the two entries differ")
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
pw = checked(pw)
iterations = 200000
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", pw.encode("utf-8"), salt, iterations, 32)
print(f"pbkdf2-sha256${iterations}${salt.hex()}${digest.hex()}")
