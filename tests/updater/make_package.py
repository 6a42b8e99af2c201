#!/usr/bin/python3
"""Writes an update package (stored RAR 4 or RAR 5) for the launcher's tests.

make_package.py OUT FORMAT SRC_DIR [--entry NAME=TEXT]... [--link NAME=TARGET]...
                [--damage crc|header]

FORMAT is 4 or 5; every file below SRC_DIR becomes an entry under its relative path,
then each --entry (any name, even one that leaves the folder). --damage changes one
byte of the last entry: of its data ("crc") or of its header ("header"). --link adds a
symbolic link entry at the end (RAR 5 only).
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "archiver"))
import make_rar  # noqa: E402


def rar5_link(name, target):
    """A RAR 5 file header of a Unix symbolic link (a redirection record, no data)."""
    v = make_rar.vint
    raw, to = name.encode(), target.encode()
    record = v(5) + v(1) + v(0) + v(len(to)) + to  # redirection: Unix link, no flags
    extra = v(len(record)) + record
    fields = v(0x0002) + v(0) + v(0o120777) + struct.pack("<I", make_rar.MTIME) + v(0) + v(1) + v(len(raw)) + raw
    head = v(2) + v(0x0001 | 0x0002) + v(len(extra)) + v(0) + fields + extra  # an empty data area
    size = v(len(head))
    return struct.pack("<I", make_rar.crc(size + head)) + size + head


def main():
    out, fmt, src = sys.argv[1], sys.argv[2], sys.argv[3]
    extra, links, damage = [], [], None
    args = sys.argv[4:]
    while args:
        opt, value = args[0], args[1]
        args = args[2:]
        if opt == "--entry":
            name, _, text = value.partition("=")
            extra.append((name, text.encode()))
        elif opt == "--link":
            name, _, target = value.partition("=")
            links.append((name, target))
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
    if links:
        end = bytes(data[-8:])  # the end-of-archive block
        data = data[:-8]
        for name, target in links:
            data += rar5_link(name, target)
        data += end
    if damage and entries:
        name, body = entries[-1]
        at = bytes(data).rfind(body if damage == "crc" else name.encode())
        data[at] ^= 0x20
    with open(out, "wb") as fh:
        fh.write(bytes(data))


if __name__ == "__main__":
    main()
