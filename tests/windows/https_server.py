#!/usr/bin/env python3
"""A local HTTPS server for the Windows download tests, run on the host by
scripts/wine-tests (the tests inside Wine reach it on 127.0.0.1).

It makes a certificate for 127.0.0.1 and localhost on the spot and a second,
unrelated one, writes "server.pem", "other.pem" and "port" into the folder it
is given, and serves until it is killed.

Routes (query parameters in brackets):
  /body[size, drop_after, stall_after, pace_ms, gate]
      `size` bytes of body_byte(offset) with the length announced;
      `drop_after` closes the connection after that many bytes;
      `stall_after` sends that many and then nothing; `pace_ms` waits that
      long before each block of about 64 KB; with `gate` the head waits for
      /open-gate. A Range "bytes=N-" gets 206 and the body from offset N
      (416 when N is past the end).
  /redirect[left, to]   redirects `left` more times, then to path `to`
  /to-http              redirects to a plain http: address
  /status/<code>        answers with that status
  /page                 a small HTML page
  /silent               accepts the request and never answers
  /open-gate            lets the waiting /body heads go
  /requests             how many /body requests came, as text
  /ranges               the Range header of each /body request, in order,
                        one a line ("-" for none)
"""
import http.server
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

PERIOD = 251  # prime, so a body shifted by any amount shows
PATTERN = bytes(i % PERIOD for i in range(PERIOD * 256))  # a whole number of periods

gate = threading.Event()
lock = threading.Lock()
body_requests = 0
body_ranges = []


def make_certificate(folder, name, subject):
    key = os.path.join(folder, name + ".key")
    cert = os.path.join(folder, name + ".pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=" + subject,
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-addext", "basicConstraints=critical,CA:FALSE",
         "-addext", "extendedKeyUsage=serverAuth"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def number(self, query, name, default=None):
        values = query.get(name)
        return int(values[0]) if values else default

    def send_body(self, size, drop_after, stall_after, pace_ms):
        asked = self.headers.get("Range")
        with lock:
            body_ranges.append(asked or "-")
        first = 0
        if asked and asked.startswith("bytes=") and asked.endswith("-"):
            first = int(asked[len("bytes="):-1])
            if first >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size - first))
        self.end_headers()
        # The limits count the bytes of this answer.
        limit = size - first
        if drop_after is not None:
            limit = min(limit, drop_after)
        if stall_after is not None:
            limit = min(limit, stall_after)
        sent = 0
        try:
            while sent < limit:
                if pace_ms:
                    time.sleep(pace_ms / 1000)
                start = (first + sent) % PERIOD
                piece = PATTERN[start:start + min(limit - sent, len(PATTERN) - PERIOD)]
                self.wfile.write(piece)
                sent += len(piece)
            self.wfile.flush()
            if stall_after is not None and stall_after < size - first:
                time.sleep(3600)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def do_GET(self):
        global body_requests
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/body":
            with lock:
                body_requests += 1
            if "gate" in query:
                gate.wait()
            self.send_body(self.number(query, "size", 0), self.number(query, "drop_after"),
                           self.number(query, "stall_after"), self.number(query, "pace_ms", 0))
        elif url.path == "/redirect":
            left = self.number(query, "left", 0)
            to = query.get("to", ["/"])[0]
            target = to if left == 0 else "/redirect?" + urllib.parse.urlencode({"left": left - 1, "to": to})
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/to-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/model.bin")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path.startswith("/status/"):
            text = b"no such thing"
            self.send_response(int(url.path[len("/status/"):]))
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)
        elif url.path == "/page":
            page = b"<!doctype html><title>Not here</title><p>The model has moved.</p>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
        elif url.path == "/silent":
            time.sleep(3600)
            self.close_connection = True
        elif url.path in ("/open-gate", "/requests", "/ranges"):
            if url.path == "/open-gate":
                gate.set()
            with lock:
                text = ("\n".join(body_ranges) if url.path == "/ranges" else str(body_requests)).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)
        else:
            self.send_error(404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    folder = sys.argv[1]
    cert, key = make_certificate(folder, "server", "127.0.0.1")
    make_certificate(folder, "other", "someone else")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake happens in the handler thread, so one slow client cannot
    # hold up the others.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(os.path.join(folder, "port.new"), "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(os.path.join(folder, "port.new"), os.path.join(folder, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
