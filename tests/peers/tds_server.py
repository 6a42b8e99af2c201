#!/usr/bin/env python3
"""Stand-in SQL Server for the tests: speaks the login exchange of the TDS protocol
(PRELOGIN, LOGIN7, LOGINACK or error 18456, DONE) as its public description gives it,
accepts one password and records every login. Python standard library only.

  tds_server.py --port 0 --password PW [--mode normal|silent|close|hold] [--record FILE]

Prints "listening on 127.0.0.1:PORT" once it listens. Modes: normal answers; silent
reads and never answers (for time-outs); close drops the connection when LOGIN7 comes;
hold keeps every login's first message unanswered until a line "release" arrives on
standard input (it prints "holding" when it starts to hold one), then answers as normal.
Record lines are JSON: {"user", "database", "password_ok", "tds_version"}.
"""
import argparse
import json
import socket
import socketserver
import struct
import sys
import threading

sys.dont_write_bytecode = True  # nothing written beside the sources
from peerlife import end_with_parent  # noqa: E402

PRELOGIN, LOGIN7, SQLBATCH, REPLY = 0x12, 0x10, 0x01, 0x04


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_message(sock):
    """One message (all packets up to the end-of-message status bit): (type, payload)."""
    payload = b""
    while True:
        header = read_exact(sock, 8)
        ptype, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
        if length < 8:
            raise EOFError
        payload += read_exact(sock, length - 8)
        if status & 0x01:
            return ptype, payload


def send_message(sock, payload, ptype=REPLY):
    sock.sendall(struct.pack(">BBHHBB", ptype, 0x01, len(payload) + 8, 0, 1, 0) + payload)


def prelogin_reply():
    options = [(0x00, bytes([15, 0, 0x07, 0xD0, 0, 0])),  # version
               (0x01, bytes([0x02])),                       # encryption: not supported
               (0x02, bytes([0])),                          # instance: ok
               (0x04, bytes([0]))]                          # MARS off
    head_len = 5 * len(options) + 1
    head, data = b"", b""
    for token, value in options:
        head += struct.pack(">BHH", token, head_len + len(data), len(value))
        data += value
    return head + b"\xff" + data


def ucs2(text):
    return text.encode("utf-16-le")


def b_varchar(text):
    return bytes([len(text)]) + ucs2(text)


def us_varchar(text):
    return struct.pack("<H", len(text)) + ucs2(text)


def done(status):
    return struct.pack("<BHHQ", 0xFD, status, 0, 0)


def decode_password(raw):
    out = bytearray()
    for b in raw:
        b ^= 0xA5
        out.append(((b & 0x0F) << 4) | (b >> 4))
    return out.decode("utf-16-le", "replace")


def parse_login7(body):
    def field(offset_at):
        off, length = struct.unpack("<HH", body[offset_at:offset_at + 4])
        return body[off:off + 2 * length]
    return {
        "tds_version": body[4:8][::-1].hex(),
        "user": field(40).decode("utf-16-le", "replace"),
        "password": decode_password(field(44)),
        "database": field(68).decode("utf-16-le", "replace"),
    }


def login_ack():
    prog = b_varchar("Stand-in SQL Server")
    body = bytes([1]) + bytes([0x74, 0x00, 0x00, 0x04]) + prog + bytes([15, 0, 0x07, 0xD0])
    return bytes([0xAD]) + struct.pack("<H", len(body)) + body


def env_database(name):
    body = bytes([1]) + b_varchar(name) + b_varchar(name)
    return bytes([0xE3]) + struct.pack("<H", len(body)) + body


def login_error(user):
    text = "Login failed for user '%s'." % user
    body = (struct.pack("<iBB", 18456, 1, 14) + us_varchar(text) + b_varchar("STANDIN") + b_varchar("")
            + struct.pack("<i", 1))
    return bytes([0xAA]) + struct.pack("<H", len(body)) + body


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        cfg = self.server.cfg
        sock = self.request
        try:
            while True:
                ptype, payload = read_message(sock)
                if cfg.mode == "silent":
                    continue
                if cfg.mode == "hold" and ptype == PRELOGIN and not cfg.released.is_set():
                    print("holding", flush=True)
                    cfg.released.wait()
                if ptype == PRELOGIN:
                    send_message(sock, prelogin_reply())
                elif ptype == LOGIN7:
                    if cfg.mode == "close":
                        return
                    login = parse_login7(payload)
                    ok = login["password"] == cfg.password
                    self.record({"user": login["user"], "database": login["database"], "password_ok": ok,
                                 "tds_version": login["tds_version"]})
                    if ok:
                        send_message(sock, env_database(login["database"] or "master") + login_ack() + done(0))
                    else:
                        send_message(sock, login_error(login["user"]) + done(0x0002))
                        return
                elif ptype == SQLBATCH:
                    send_message(sock, done(0))
                else:
                    return
        except (EOFError, ConnectionError, OSError):
            return

    def record(self, entry):
        if not self.server.cfg.record:
            return
        with self.server.lock, open(self.server.cfg.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def wait_for_release(released):
    for line in sys.stdin:
        if line.strip() == "release":
            released.set()
            return


def main():
    end_with_parent()
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--password", required=True)
    ap.add_argument("--mode", choices=["normal", "silent", "close", "hold"], default="normal")
    ap.add_argument("--record", default="")
    cfg = ap.parse_args()
    server = Server(("127.0.0.1", cfg.port), Handler)
    server.cfg = cfg
    server.lock = threading.Lock()
    cfg.released = threading.Event()
    if cfg.mode == "hold":
        threading.Thread(target=wait_for_release, args=(cfg.released,), daemon=True).start()
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
