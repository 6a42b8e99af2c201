#!/usr/bin/python3
"""Scripted FTP peer for replies that real servers do not send.

Usage: ftp_peer.py --script FILE --port-file FILE --log FILE [--events FILE]

Listens on 127.0.0.1 (a free port, written to the port file) and serves each control
connection from the script, a JSON object:

  greeting  list of pieces sent on connect (each piece is sent on its own, after a pause)
  flood     {"text": T, "bytes": N} sent after the greeting: T again and again on the
            control connection until the client drops it or N bytes (default 64 MiB) are out
  steps     list of steps, taken in order, one per command received:
              expect   the command verb the step answers (a mismatch gets "500 unexpected")
              reply    pieces sent in answer
              silent   true: send nothing at all
              pasv     answer "227 ... (h1,h2,h3,h4,p1,p2)" naming this address while the
                       data socket listens on 127.0.0.1
              flood    as above, after the reply pieces
              data / data_b64   bytes sent on the data connection after the reply pieces
              data_flood        a flood (as above) on the data connection in place of data
              receive  true: accept the data connection and read it to its end (an upload);
                       "received N" (the byte count) goes to the events file
              keep_data_open    true: the data connection is not closed afterwards
              after    pieces sent after the data
              close    true: the control connection is closed after the step
  pause     seconds between two pieces (default 0.15)

Once the steps are used up, QUIT gets "221 Bye." and anything else "500 unexpected".
Every command line received is appended to the log file as it arrives; the end of each
flood, "flood cut off" (the client dropped the connection) or "flood sent", to the events file.
"""
import argparse
import base64
import json
import os
import socket
import sys
import time

sys.dont_write_bytecode = True  # nothing written beside the sources
from peerlife import end_with_parent  # noqa: E402


def send_pieces(conn, pieces, pause):
    for i, piece in enumerate(pieces):
        if i:
            time.sleep(pause)
        conn.sendall(piece.encode("utf-8"))


def flood(sock, plan, events):
    """True when all was sent, False when the client dropped the connection."""
    text = plan["text"].encode("utf-8")
    chunk = text * max(1, 65536 // len(text))
    left = int(plan.get("bytes", 64 << 20))
    sock.settimeout(120)  # a client that stops reading without closing
    try:
        while left > 0:
            sock.sendall(chunk[:left])
            left -= len(chunk)
        outcome = "flood sent"
    except socket.timeout:
        outcome = "flood stalled"
    except OSError:
        outcome = "flood cut off"
    sock.settimeout(None)
    if events:
        with open(events, "a", encoding="utf-8") as f:
            f.write(outcome + "\n")
    return outcome == "flood sent"


class Session:
    def __init__(self, conn, script, log, events=None):
        self.conn = conn
        self.script = script
        self.log = log
        self.events = events
        self.pause = float(script.get("pause", 0.15))
        self.steps = list(script.get("steps", []))
        self.data_listener = None
        self.kept = []

    def log_line(self, line):
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def run(self):
        send_pieces(self.conn, self.script.get("greeting", []), self.pause)
        if "flood" in self.script and not flood(self.conn, self.script["flood"], self.events):
            return
        buf = b""
        while True:
            chunk = self.conn.recv(65536)
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.rstrip(b"\r").decode("utf-8", "replace")
                self.log_line(line)
                if not self.answer(line):
                    return

    def answer(self, line):
        verb = line.split(" ", 1)[0].upper()
        if not self.steps:
            if verb == "QUIT":
                self.conn.sendall(b"221 Bye.\r\n")
                return False
            self.conn.sendall(b"500 unexpected\r\n")
            return True
        step = self.steps[0]
        if step.get("expect", "").upper() != verb:
            self.conn.sendall(("500 unexpected %s\r\n" % verb).encode())
            return True
        self.steps.pop(0)
        if step.get("silent"):
            return True
        if "pasv" in step:
            if self.data_listener:
                self.data_listener.close()
            self.data_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.data_listener.bind(("127.0.0.1", 0))
            self.data_listener.listen(1)
            port = self.data_listener.getsockname()[1]
            h = step["pasv"].split(".")
            self.conn.sendall(("227 Entering Passive Mode (%s,%d,%d).\r\n"
                               % (",".join(h), port // 256, port % 256)).encode())
        send_pieces(self.conn, step.get("reply", []), self.pause)
        if "flood" in step and not flood(self.conn, step["flood"], self.events):
            return False
        if "data_flood" in step:
            self.data_listener.settimeout(10)
            dc, _ = self.data_listener.accept()
            flood(dc, step["data_flood"], self.events)
            dc.close()
        if step.get("receive"):
            self.data_listener.settimeout(10)
            dc, _ = self.data_listener.accept()
            dc.settimeout(30)
            got = 0
            try:
                while True:
                    chunk = dc.recv(65536)
                    if not chunk:
                        break
                    got += len(chunk)
            except OSError:
                pass
            dc.close()
            if self.events:
                with open(self.events, "a", encoding="utf-8") as f:
                    f.write("received %d\n" % got)
        data = None
        if "data" in step:
            data = step["data"].encode("utf-8")
        elif "data_b64" in step:
            data = base64.b64decode(step["data_b64"])
        if data is not None:
            self.data_listener.settimeout(10)
            dc, _ = self.data_listener.accept()
            dc.sendall(data)
            if step.get("keep_data_open"):
                self.kept.append(dc)
            else:
                dc.close()
        if step.get("after"):
            time.sleep(self.pause)
            send_pieces(self.conn, step["after"], self.pause)
        if step.get("close"):
            return False
        return True


def main():
    end_with_parent()
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--events")
    args = ap.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(5)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.replace(tmp, args.port_file)

    while True:
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            Session(conn, script, args.log, args.events).run()
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
