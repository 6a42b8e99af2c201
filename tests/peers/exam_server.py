#!/usr/bin/python3
"""Stand-in examination server for tests and the demo (standard library only).

    exam_server.py [--host 127.0.0.1] [--port 0] [--port-file FILE] [--script FILE]
                   [--record FILE] [--store DIR] [--files DIR]
                   [--tls-cert PEM --tls-key PEM] [--record-body-limit BYTES]
                   [--hold-dir DIR]

On start it binds the port (0: a free one), writes the port to --port-file and prints
"listening on HOST:PORT" on stdout.

Script (JSON object, reread whenever the file changes): key "METHOD /path" or "/path"
(query not part of the key), value one reply or a list of replies given in turn (the
last one repeats). A reply holds any of:
    status (200), reason, headers ({name: value} or [[name, value], ...]),
    body (text, UTF-8) | body_base64 | body_gbk (text sent as GBK),
    no_content_length (true: no length header, the connection closes after the body),
    close (true: the connection closes after the reply),
    delay (seconds before answering), no_answer (true: read the request, never answer),
    hold (a name: the answer waits until a file "release-<name>" appears in --hold-dir,
    the script's folder unless given; the test decides when the server answers),
    trickle (seconds: the body goes out one byte at a time with that pause between),
    drop (true: close the connection without a reply),
    upload (true: take a multipart upload; body when it checks out, bad_body otherwise),
    serve (true: serve --files as without a script entry) with fault (one request's
    misbehaviour: "whole" 200 with the whole file, "wrong_range" a Content-Range that
    starts one byte later, "other_total" a Content-Range naming another total, "short"
    the range's headers with a body one byte short, then the connection closes,
    "long" one byte more than the range).
A request without a script entry: a multipart POST is taken as an upload (reply "yes",
or "bad" when size or hash do not match the query); GET and HEAD serve --files with
byte ranges; anything else is 404.

Every request is appended to --record as one JSON line (before the reply goes out):
seq, method, path, query, headers ([[name, value]...]), body_size, body_base64 (null
when larger than --record-body-limit), upload ({file_name, content_type, size, md5,
stored, size_ok, hash_ok} or {error}).
"""
import argparse
import base64
import hashlib
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # nothing written beside the sources
from peerlife import end_with_parent  # noqa: E402

CHUNK = 4 * 1024 * 1024
# Files go out in smaller pieces: a range's first bytes leave before the whole range was
# read, and reading the next piece overlaps sending the last one.
FILE_PIECE = 256 * 1024


class Script:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.mtime = None
        self.entries = {}
        self.used = {}

    def reply_for(self, method, path):
        with self.lock:
            self._reload()
            for key in (method + " " + path, path):
                if key in self.entries:
                    replies = self.entries[key]
                    if not isinstance(replies, list):
                        return replies
                    if not replies:
                        return None
                    i = self.used.get(key, 0)
                    self.used[key] = i + 1
                    return replies[min(i, len(replies) - 1)]
            return None

    def _reload(self):
        if not self.path or not os.path.exists(self.path):
            return
        st = os.stat(self.path)
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp != self.mtime:
            with open(self.path, encoding="utf-8") as f:
                self.entries = json.load(f)
            self.mtime = stamp
            self.used = {}


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.seq = 0

    def next_seq(self):
        with self.lock:
            self.seq += 1
            return self.seq

    def write(self, entry):
        if not self.path:
            return
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()


def reply_body(reply):
    if "body_base64" in reply:
        return base64.b64decode(reply["body_base64"])
    if "body_gbk" in reply:
        return reply["body_gbk"].encode("gbk")
    return reply.get("body", "").encode("utf-8")


def header_pairs(headers):
    if isinstance(headers, dict):
        return list(headers.items())
    return [tuple(h) for h in headers or []]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ExamServer/1"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        # headers and body go out as separate writes: without this, a kept-alive client
        # waits for its delayed acknowledgement on every small reply
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    # every method goes the same way
    def do_GET(self):
        self.handle_any()

    do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = do_GET

    def handle_any(self):
        cfg = self.server.cfg
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, url.query
        seq = cfg.recorder.next_seq()
        entry = {
            "seq": seq,
            "method": self.command,
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
        }
        reply = cfg.script.reply_for(self.command, path)
        length = int(self.headers.get("Content-Length") or 0)
        ctype = self.headers.get("Content-Type") or ""
        is_upload = (reply is not None and reply.get("upload")) or (
            reply is None and self.command == "POST" and ctype.lower().startswith("multipart/form-data"))

        if reply is not None and reply.get("no_answer"):
            body = self.read_body(length, cfg.body_limit)
            self.record_body(entry, body, length)
            cfg.recorder.write(entry)
            self.hang()
            return

        if is_upload:
            raw, upload = self.take_upload(length, ctype, query, seq)
            entry["upload"] = upload
            self.record_body(entry, raw, length)
        else:
            body = self.read_body(length, cfg.body_limit)
            self.record_body(entry, body, length)
        cfg.recorder.write(entry)

        if reply is not None and reply.get("hold"):
            self.wait_for_release(str(reply["hold"]))
        if reply is not None and reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if reply is not None and reply.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return

        if is_upload:
            up = entry["upload"]
            good = up.get("size_ok") and up.get("hash_ok")
            if reply is None:
                reply = {"body": "yes" if good else "bad"}
            elif not good:
                reply = dict(reply, body=reply.get("bad_body", "bad"))
            self.send_reply(reply)
        elif reply is not None and reply.get("serve") and cfg.files:
            self.serve_file(path, reply.get("fault"))
        elif reply is not None:
            self.send_reply(reply)
        elif self.command in ("GET", "HEAD") and cfg.files:
            self.serve_file(path)
        else:
            self.send_reply({"status": 404, "body": "<html><body>404 Not Found</body></html>"})

    # -- request bodies -------------------------------------------------------------
    def read_body(self, length, limit):
        """Reads the whole body; keeps at most limit bytes of it."""
        kept = bytearray()
        left = length
        while left > 0:
            piece = self.rfile.read(min(CHUNK, left))
            if not piece:
                break
            left -= len(piece)
            if len(kept) < limit:
                kept += piece[: limit - len(kept)]
        return bytes(kept) if length <= limit else None

    def record_body(self, entry, body, length):
        entry["body_size"] = length
        entry["body_base64"] = base64.b64encode(body).decode("ascii") if body is not None else None

    def take_upload(self, length, ctype, query, seq):
        """Streams a one-part multipart body to the store; checks size and hash."""
        cfg = self.server.cfg
        keep_raw = length <= cfg.body_limit
        raw = bytearray()
        left = length

        def read(n):
            nonlocal left
            data = self.rfile.read(min(n, left)) if left > 0 else b""
            left -= len(data)
            if keep_raw:
                raw.extend(data)
            return data

        m = re.search(r'boundary="?([^";]+)"?', ctype)
        if not m:
            self.drain(read)
            return (bytes(raw) if keep_raw else None), {"error": "no boundary"}
        boundary = m.group(1).encode("latin-1")
        # part head: up to the first empty line
        buf = b""
        while b"\r\n\r\n" not in buf and len(buf) < 65536:
            piece = read(1)
            if not piece:
                break
            buf += piece
        if not buf.startswith(b"--" + boundary + b"\r\n") or b"\r\n\r\n" not in buf:
            self.drain(read)
            return (bytes(raw) if keep_raw else None), {"error": "bad part head"}
        lines = buf[len(boundary) + 4:-4].split(b"\r\n")
        info = {}
        for line in lines:
            name, _, value = line.partition(b":")
            info[name.strip().lower().decode("latin-1")] = value.strip()
        disp = info.get("content-disposition", b"")
        fm = re.search(rb'filename="([^"]*)"', disp)
        file_name = fm.group(1).decode("utf-8", "replace") if fm else ""
        tail = b"\r\n--" + boundary + b"--\r\n"
        content_size = left - len(tail)
        result = {"file_name": file_name,
                  "content_type": info.get("content-type", b"").decode("utf-8", "replace"),
                  "disposition": disp.decode("utf-8", "replace")}
        if content_size < 0:
            self.drain(read)
            return (bytes(raw) if keep_raw else None), dict(result, error="body too short")
        safe = re.sub(r"[^\w.\-]", "_", os.path.basename(file_name.replace("\\", "/"))) or "upload"
        stored = os.path.join(cfg.store, "%04d-%s" % (seq, safe))
        md5 = hashlib.md5()
        todo = content_size
        with open(stored, "wb") as out:
            while todo > 0:
                data = read(min(CHUNK, todo))
                if not data:
                    break
                todo -= len(data)
                md5.update(data)
                out.write(data)
        got_tail = b""
        while len(got_tail) < len(tail):
            data = read(len(tail) - len(got_tail))
            if not data:
                break
            got_tail += data
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        size = content_size - todo
        digest = md5.hexdigest().upper()
        result.update({
            "size": size,
            "md5": digest,
            "stored": stored,
            "tail_ok": got_tail == tail,
            "size_ok": params.get("size", [None])[0] == str(size),
            "hash_ok": (params.get("hash", [""])[0] or "").upper() == digest,
        })
        if todo or got_tail != tail:
            result["error"] = "body ended early" if todo else "bad closing boundary"
            result["size_ok"] = result["size_ok"] and not todo and got_tail == tail
        return (bytes(raw) if keep_raw else None), result

    @staticmethod
    def drain(read):
        while read(CHUNK):
            pass

    def hang(self):
        """Holds the connection without answering until the client gives up."""
        self.close_connection = True
        self.connection.settimeout(1.0)
        deadline = time.time() + 600
        while time.time() < deadline:
            try:
                if not self.connection.recv(65536):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def wait_for_release(self, name):
        """Holds the answer until the test creates the release file (at most 10 minutes)."""
        release = os.path.join(self.server.cfg.hold_dir, "release-" + re.sub(r"[^\w.\-]", "_", name))
        deadline = time.time() + 600
        while not os.path.exists(release) and time.time() < deadline:
            time.sleep(0.02)

    # -- replies --------------------------------------------------------------------
    def send_reply(self, reply):
        body = reply_body(reply)
        status = int(reply.get("status", 200))
        self.send_response(status, reply.get("reason"))
        names = set()
        for k, v in header_pairs(reply.get("headers")):
            self.send_header(k, str(v))
            names.add(k.lower())
        if reply.get("no_content_length") or reply.get("close"):
            self.close_connection = True
            self.send_header("Connection", "close")
        elif "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        pause = float(reply.get("trickle") or 0)
        if pause <= 0:
            self.wfile.write(body)
            return
        self.wfile.flush()
        for i in range(len(body)):
            time.sleep(pause)
            try:
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
            except OSError:
                self.close_connection = True
                return

    def serve_file(self, path, fault=None):
        cfg = self.server.cfg
        rel = urllib.parse.unquote(path).lstrip("/")
        full = os.path.realpath(os.path.join(cfg.files, rel))
        root = os.path.realpath(cfg.files)
        if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
            self.send_reply({"status": 404, "body": "<html><body>404 Not Found</body></html>"})
            return
        total = os.path.getsize(full)
        start, end, status = 0, total - 1, 200
        rng = self.headers.get("Range")
        if rng:
            m = re.fullmatch(r"bytes=(\d*)-(\d*)", rng.strip())
            if not m or (m.group(1) == "" and m.group(2) == ""):
                self.send_reply({"status": 416, "headers": {"Content-Range": "bytes */%d" % total}})
                return
            if m.group(1) == "":
                start, end = max(0, total - int(m.group(2))), total - 1
            else:
                start = int(m.group(1))
                end = int(m.group(2)) if m.group(2) else total - 1
                end = min(end, total - 1)
            if start >= total or start > end:
                self.send_reply({"status": 416, "headers": {"Content-Range": "bytes */%d" % total}})
                return
            status = 206
        if fault == "whole":
            start, end, status = 0, total - 1, 200
        shown_start, shown_total = start, total
        if fault == "wrong_range":
            shown_start += 1
        elif fault == "other_total":
            shown_total += 1
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (shown_start, end, shown_total))
        sent_end = end
        if fault == "long" and end + 1 < total:
            sent_end = end + 1
        self.send_header("Content-Length", str(max(0, sent_end - start + 1)))
        if fault == "short":
            self.close_connection = True
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(full, "rb") as f:
            f.seek(start)
            todo = sent_end - start + 1 - (1 if fault == "short" else 0)
            while todo > 0:
                data = f.read(min(FILE_PIECE, todo))
                if not data:
                    break
                self.wfile.write(data)
                todo -= len(data)


class Config:
    pass


def main():
    end_with_parent()
    ap = argparse.ArgumentParser(description="stand-in examination server")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--script")
    ap.add_argument("--record")
    ap.add_argument("--store", default=".")
    ap.add_argument("--files")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--record-body-limit", type=int, default=16 * 1024 * 1024)
    ap.add_argument("--hold-dir")
    args = ap.parse_args()

    cfg = Config()
    cfg.script = Script(args.script)
    cfg.recorder = Recorder(args.record)
    cfg.store = args.store
    cfg.files = args.files
    cfg.body_limit = args.record_body_limit
    cfg.hold_dir = args.hold_dir or (os.path.dirname(os.path.abspath(args.script)) if args.script else ".")
    os.makedirs(cfg.store, exist_ok=True)

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.cfg = cfg
    scheme = "http"
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, args.port_file)
    print("listening on %s://%s:%d" % (scheme, args.host, port), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
