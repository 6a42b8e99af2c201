#!/usr/bin/python3
"""Writes small stored (uncompressed) RAR 4 and RAR 5 archives for the archiver's tests.

make_rar.py OUTDIR writes into OUTDIR:
  rar4.rar, rar5.rar            the entries below, unencrypted
  rar4_encrypted.rar,
  rar5_encrypted.rar            the same, with every file marked as encrypted
  rar5_headers_encrypted.rar    a RAR 5 archive whose headers are encrypted
  rar4_badcrc.rar,
  rar5_badcrc.rar               rar4.rar, rar5.rar with one byte of a file's data changed
"""
import os
import struct
import sys
import zlib

MTIME = 1700000000

ENTRIES = [
    ("12_34", None),
    ("12_34/a.txt", b"hello\n"),
    ("12_34/empty", None),
    ("12_34/\u8003\u751f\u7b54\u6848.txt", "\u4e2d\u6587\n".encode()),
    ("question.mdb", bytes(range(256)) * 4),
]


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def dos_time(t):
    tm = __import__("time").gmtime(t)
    return ((tm.tm_year - 1980) << 25 | tm.tm_mon << 21 | tm.tm_mday << 16
            | tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec // 2)


def rar4(entries, encrypted=False):
    def block(htype, flags, body):
        head = struct.pack("<BHH", htype, flags, 7 + len(body)) + body
        return struct.pack("<H", crc(head) & 0xFFFF) + head

    out = b"Rar!\x1a\x07\x00"
    out += block(0x73, 0, b"\0" * 6)
    for name, data in entries:
        raw = name.encode()
        flags = 0x8000
        if any(ord(c) > 127 for c in name):
            flags |= 0x0200  # unicode name; without a NUL the field is UTF-8
        if data is None:
            flags |= 0x00E0
            data, attr = b"", 0o40755
        else:
            attr = 0o100644
            if encrypted:
                flags |= 0x0004
        body = struct.pack("<IIBIIBBHI", len(data), len(data), 3, crc(data),
                           dos_time(MTIME), 29, 0x30, len(raw), attr) + raw
        out += block(0x74, flags, body) + data
    out += block(0x7B, 0x4000, b"")
    return out


def vint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def rar5(entries, encrypted=False):
    def block(data):
        size = vint(len(data))
        return struct.pack("<I", crc(size + data)) + size + data

    out = b"Rar!\x1a\x07\x01\x00"
    out += block(vint(1) + vint(0) + vint(0))
    for name, data in entries:
        raw = name.encode()
        if data is None:
            fields = vint(0x0001 | 0x0002) + vint(0) + vint(0o40755) + struct.pack("<I", MTIME)
        else:
            fields = (vint(0x0002 | 0x0004) + vint(len(data)) + vint(0o100644)
                      + struct.pack("<II", MTIME, crc(data)))
        fields += vint(0) + vint(1) + vint(len(raw)) + raw  # stored, Unix
        extra = b""
        if encrypted and data is not None:
            # encryption record: version 0, no flags, KDF count, salt, IV
            record = vint(0x01) + vint(0) + vint(0) + bytes([15]) + b"\x11" * 16 + b"\x22" * 16
            extra = vint(len(record)) + record
        # the data area is declared even when empty: readers expect it
        hflags = (0x0001 if extra else 0) | 0x0002
        head = vint(2) + vint(hflags)
        if extra:
            head += vint(len(extra))
        head += vint(len(data or b""))
        out += block(head + fields + extra) + (data or b"")
    out += block(vint(5) + vint(0) + vint(0))
    return out


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    files = {
        "rar4.rar": rar4(ENTRIES),
        "rar5.rar": rar5(ENTRIES),
        "rar4_encrypted.rar": rar4(ENTRIES, encrypted=True),
        "rar5_encrypted.rar": rar5(ENTRIES, encrypted=True),
    }
    for kind in ("rar4", "rar5"):
        bad = bytearray(files[kind + ".rar"])
        bad[bytes(bad).find(b"hello\n")] ^= 0x20
        files[kind + "_badcrc.rar"] = bytes(bad)
    # archive encryption header: version 0, flags 0, KDF count, salt; nothing readable after it
    crypt = vint(4) + vint(0) + vint(0) + vint(0) + bytes([15]) + b"\x33" * 16
    size = vint(len(crypt))
    files["rar5_headers_encrypted.rar"] = (b"Rar!\x1a\x07\x01\x00" + struct.pack("<I", crc(size + crypt))
                                           + size + crypt + b"\x44" * 64)
    for name, data in files.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
