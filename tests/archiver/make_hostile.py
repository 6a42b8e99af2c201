#!/usr/bin/python3
"""Writes the hostile archives that rar.exe must refuse (and two that it must unpack) into
tests/archiver/hostile/ (or OUTDIR). The files are committed; they also seed the fuzzing
corpus of the extraction and of the RAR header walk.

  rar5_loop.rar, rar4_loop.rar  a data size that wraps the header walk back onto itself
  link_escape_then_fail.zip     s -> ., l -> s/.., then an entry that fails
  link_chain_then_fail.zip      d -> s/.. (dangling), s -> ., then an entry that fails
  bomb.zip                      20 MiB of zeros in 20 KiB
  long_names.zip                names of 244 and 255 bytes (must unpack)
  fifo.zip, device.zip          a named pipe, a character device
  rar5_fifo.rar                 a named pipe in RAR 5
  nul_name.zip, rar5_nul_name.rar  a name with a NUL byte followed by "/../../evil.txt"
  file_then_folder.zip          "a" as a file, then "a/b"
  folder_then_file.zip          "d/x", then "d" as a file
  empty_unencrypted.zip         password "k": an empty file stored unencrypted, then an
                                encrypted one (what the archiver wrote before)
"""
import io
import os
import struct
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_rar  # noqa: E402


def zip_bytes(entries):
    """entries: (name, mode, data); mode 0 means a regular file."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, mode, data in entries:
            info = zipfile.ZipInfo(name, (2023, 11, 14, 22, 13, 20))
            info.create_system = 3
            info.external_attr = (mode or 0o100644) << 16
            if name.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
            info.compress_type = zipfile.ZIP_DEFLATED if len(data) > 64 else zipfile.ZIP_STORED
            z.writestr(info, data)
    return buf.getvalue()


def rar5_entry_with_attr(name, data, attr):
    """One stored RAR 5 file entry whose attributes (a Unix mode) are given."""
    raw = name.encode() if isinstance(name, str) else name
    v = make_rar.vint
    fields = (v(0x0002 | 0x0004) + v(len(data)) + v(attr)
              + struct.pack("<II", make_rar.MTIME, make_rar.crc(data)))
    fields += v(0) + v(1) + v(len(raw)) + raw
    head = v(2) + v(0x0002) + v(len(data))
    body = head + fields
    size = v(len(body))
    return struct.pack("<I", make_rar.crc(size + body)) + size + body + data


def rar5(entries):
    v = make_rar.vint

    def block(data):
        size = v(len(data))
        return struct.pack("<I", make_rar.crc(size + data)) + size + data

    out = b"Rar!\x1a\x07\x01\x00" + block(v(1) + v(0) + v(0))
    for name, data, attr in entries:
        out += rar5_entry_with_attr(name, data, attr)
    return out + block(v(5) + v(0) + v(0))


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile")
    os.makedirs(outdir, exist_ok=True)
    files = {}

    # RAR 5: a header whose data size brings the walk back to the same header (25 bytes).
    head = make_rar.vint(1) + make_rar.vint(0x0002) + make_rar.vint(2**64 - 17)
    size = make_rar.vint(len(head))
    files["rar5_loop.rar"] = b"Rar!\x1a\x07\x01\x00" + struct.pack("<I", make_rar.crc(size + head)) + size + head
    # RAR 4: a file header with 64-bit sizes doing the same (48 bytes).
    body = struct.pack("<IIBIIBBHI", 2**32 - 41, 0, 3, 0, 0, 29, 0x30, 1, 0o100644) + struct.pack("<II", 2**32 - 1, 0) + b"x"
    head = struct.pack("<BHH", 0x74, 0x8000 | 0x0100, 7 + len(body)) + body
    files["rar4_loop.rar"] = b"Rar!\x1a\x07\x00" + struct.pack("<H", make_rar.crc(head) & 0xFFFF) + head

    files["link_escape_then_fail.zip"] = zip_bytes([
        ("s", 0o120777, b"."), ("l", 0o120777, b"s/.."), ("../evil.txt", 0, b"x")])
    files["link_chain_then_fail.zip"] = zip_bytes([
        ("d", 0o120777, b"s/.."), ("s", 0o120777, b"."), ("../evil.txt", 0, b"x")])
    files["bomb.zip"] = zip_bytes([("zeros.bin", 0, bytes(20 << 20))])
    files["long_names.zip"] = zip_bytes([
        ("\u8003" * 80 + ".txt", 0, b"eighty\n"), ("n" * 255, 0, b"255\n")])
    files["fifo.zip"] = zip_bytes([("ok.txt", 0, b"ok"), ("pipe", 0o10644, b"")])
    files["device.zip"] = zip_bytes([("ok.txt", 0, b"ok"), ("tty", 0o20644, b"")])
    files["rar5_fifo.rar"] = rar5([("ok.txt", b"ok", 0o100644), ("pipe", b"", 0o10644)])
    nul = zip_bytes([("ok.txt", 0, b"ok"), ("a.txtX/../../evil.txt", 0, b"x")])
    files["nul_name.zip"] = nul.replace(b"a.txtX", b"a.txt\0")
    files["rar5_nul_name.rar"] = rar5([("ok.txt", b"ok", 0o100644), (b"a.txt\0/../../evil.txt", b"x", 0o100644)])
    files["file_then_folder.zip"] = zip_bytes([("a", 0, b"file"), ("a/b", 0, b"inside")])
    files["folder_then_file.zip"] = zip_bytes([("d/x", 0, b"inside"), ("d", 0, b"file")])
    for name, data in files.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
