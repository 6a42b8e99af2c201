#!/usr/bin/python3
"""Writes an update package (stored RAR 4 or RAR 5) for the launcher's tests.

make_package.py OUT FORMAT SRC_DIR [--entry NAME=TEXT]... [--damage crc|header]

FORMAT is 4 or 5; every file below SRC_DIR becomes an entry under its relative path,
then each --entry (any name, even one that leaves the folder). --damage changes one
byte of the last entry: of its data ("crc") or of its header ("header").
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "archiver"))
import make_rar  # noqa: E402


def main():
    out, fmt, src = sys.argv[1], sys.argv[2], sys.argv[3]
    extra, damage = [], None
    args = sys.argv[4:]
    while args:
        opt, value = args[0], args[1]
        args = args[2:]
        if opt == "--entry":
            name, _, text = value.partition("=")
            extra.append((name, text.encode()))
        elif opt == "--damage":
            damage = value
    entries = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(root, f)
            with open(path, "rb") as fh:
                entries.append((os.path.relpath(path, src).replace(os.sep, "/"), fh.read()))
    entries += extra
    data = bytearray(make_rar.rar4(entries) if fmt == "4" else make_rar.rar5(entries))
    if damage and entries:
        name, body = entries[-1]
        at = bytes(data).rfind(body if damage == "crc" else name.encode())
        data[at] ^= 0x20
    with open(out, "wb") as fh:
        fh.write(bytes(data))


if __name__ == "__main__":
    main()
