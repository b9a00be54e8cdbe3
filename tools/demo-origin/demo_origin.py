#!/usr/bin/python3
"""The demo origin: a small HTTPS server on 127.0.0.1 that stands in for the hosted web application.

It serves a page that exercises the shell's page interface (its own title bar, chat and outside links,
downloads and the download preferences, pictures, notifications, the badge, a drop zone, the update check), the
sign-in start and finish pages of a browser sign-in, and records every request it gets, so scripts and tests can
see what the page did. A sign-in verifier is recorded only as its SHA-256 digest. The certificate is
self-signed and made on first use with the openssl tool, stored in the state folder; a build of the shell trusts
exactly that certificate.

On start it prints two lines and flushes them:
    origin: https://127.0.0.1:<port>
    certificate: <absolute path of the PEM certificate>

Python's standard library only; run it with Debian's /usr/bin/python3.
"""

import argparse
import datetime
import hashlib
import html as html_text
import json
import os
import pathlib
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SITE = pathlib.Path(__file__).resolve().parent / "site"

RECORDED_HEADERS = ("host", "user-agent", "accept", "referer", "sec-fetch-dest", "sec-fetch-mode", "cookie")

UPDATE_MANIFEST = {
    "version": "1.0.7",
    "notes": "The demo origin's placeholder: the same version as the shell, so no update is offered.",
    "pub_date": "2024-01-01T00:00:00Z",
    "platforms": {},
}

# A one-page PDF with the text "Velmora demo report".
PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
       b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
       b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 144]/Contents 4 0 R"
       b"/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
       b"4 0 obj<</Length 49>>stream\nBT /F1 18 Tf 20 70 Td (Velmora demo report) Tj ET\nendstream endobj\n"
       b"5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
       b"trailer<</Root 1 0 R>>\n%%EOF\n")


def png(width, height, pixel):
    """A PNG file (IHDR, IDAT, IEND only) of RGBA pixels given by pixel(x, y) -> (r, g, b, a)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            chunk(b"IEND", b""))


def wide_picture():
    """160 x 90: a blue field with a white disc in the middle, so a centred square crop keeps the disc."""
    def pixel(x, y):
        if (x - 80) ** 2 + (y - 45) ** 2 <= 30 ** 2:
            return (255, 255, 255, 255)
        return (0, 98, 224, 255) if x < 35 or x >= 125 else (43, 89, 195, 255)
    return png(160, 90, pixel)


def ensure_certificate(state):
    """The self-signed certificate for 127.0.0.1 and localhost, made once per state folder."""
    state.mkdir(parents=True, exist_ok=True)
    cert, key = state / "cert.pem", state / "key.pem"
    if cert.exists() and key.exists():
        return cert, key
    openssl = shutil.which("openssl")
    if openssl is None:
        sys.exit("demo-origin: the openssl tool is needed to make the certificate (apt-get install openssl)")
    # Made in a temporary folder and moved in, so two starts at once cannot leave half a pair behind.
    with tempfile.TemporaryDirectory(dir=state) as scratch:
        tmp_cert, tmp_key = pathlib.Path(scratch) / "cert.pem", pathlib.Path(scratch) / "key.pem"
        subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", str(tmp_key), "-out", str(tmp_cert), "-days", "3650",
                        "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-addext", "extendedKeyUsage=serverAuth"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(tmp_key, 0o600)
        os.replace(tmp_key, key)
        os.replace(tmp_cert, cert)
    return cert, key


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, entry):
        if self.path is None:
            return
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock, open(self.path, "a", encoding="utf-8") as out:
            out.write(line)


SIGNIN_PROVIDERS = ("google", "kakao", "naver")


def redacted_query(path, query):
    """The query as it is recorded: a sign-in verifier only as its SHA-256 digest ("sha256:<hex>"), which is
    what the service compares with the challenge; the verifier itself is never written down."""
    if path != "/auth/app/finish":
        return query
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    return urllib.parse.urlencode([(k, "sha256:" + hashlib.sha256(v.encode()).hexdigest() if k == "verifier" else v)
                                   for k, v in pairs])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmoraDemoOrigin/1"
    recorder = None
    picture = b""
    front = "/"
    # The challenges of the sign-in start requests this origin saw, so the finish page can tell whether its
    # verifier belongs to one of them.
    challenges = set()
    challenges_lock = threading.Lock()

    def log_message(self, *args):  # quiet: the record file is the log
        pass

    def record(self):
        parsed = urllib.parse.urlsplit(self.path)
        self.recorder.write({
            "time": datetime.datetime.now(datetime.timezone.utc).isoformat(),
            "method": self.command,
            "path": parsed.path,
            "query": redacted_query(parsed.path, parsed.query),
            "headers": {name: self.headers[name] for name in RECORDED_HEADERS if self.headers[name] is not None},
        })
        return parsed

    def send(self, status, body, content_type, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_file(self, name, content_type):
        self.send(200, (SITE / name).read_bytes(), content_type)

    def finish_page(self):
        """Where the shell takes the main window after a sign-in: says what arrived, never the secrets."""
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        code = query.get("code", [""])[0]
        verifier = query.get("verifier", [""])[0]
        with self.challenges_lock:
            known = hashlib.sha256(verifier.encode()).hexdigest() in self.challenges
        lines = [
            "code: " + ("received" if code else "missing"),
            "verifier: " + ("missing" if not verifier else
                            "matches the challenge of a sign-in start" if known else
                            "received (no sign-in start with its challenge was seen here)"),
        ]
        items = "".join('<p><span class="marker">%s</span></p>' % html_text.escape(line) for line in lines)
        page = (SITE / "finish.html").read_text(encoding="utf-8").replace("<!--RESULT-->", items)
        return page.encode()

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = self.record().path
        segments = [s for s in path.split("/") if s]
        html = "text/html; charset=utf-8"
        if path == "/" and self.front != "/":
            self.send(302, b"", "text/plain", [("Location", self.front)])
        elif path in ("/", "/home", "/index.html"):
            self.send_file("index.html", html)
        elif path == "/demo.js":
            self.send_file("demo.js", "text/javascript; charset=utf-8")
        elif path == "/style.css":
            self.send_file("style.css", "text/css; charset=utf-8")
        elif path == "/other":
            self.send_file("other.html", html)
        elif len(segments) == 4 and segments[0] == "s" and segments[2] == "chat":
            self.send_file("chat.html", html)
        elif len(segments) == 3 and segments[0] == "auth" and segments[1] in SIGNIN_PROVIDERS and segments[2] == "start":
            challenge = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("v", [""])[0]
            if challenge:
                with self.challenges_lock:
                    self.challenges.add(challenge)
            self.send_file("signin.html", html)
        elif path == "/auth/app/finish":
            self.send(200, self.finish_page(), html)
        elif (len(segments) == 6 and segments[:2] == ["api", "spaces"] and segments[3] == "files" and
              segments[5] == "download"):
            file_id = segments[4]
            body = ("The demo origin's file " + file_id + "\n").encode()
            self.send(200, body, "text/plain; charset=utf-8",
                      [("Content-Disposition", 'attachment; filename="space-file-%s.txt"' % file_id[:8])])
        elif path == "/files/report.pdf":
            self.send(200, PDF, "application/pdf")
        elif path == "/pic.png":
            self.send(200, self.picture, "image/png")
        elif path == "/updates/windows-x86_64/latest.json":
            self.send(200, json.dumps(UPDATE_MANIFEST).encode(), "application/json")
        elif path == "/bench/bridge":
            # Cross-origin isolated, so the page's clock is fine enough to time one call.
            self.send(200, (SITE / "bench-bridge.html").read_bytes(), html,
                      [("Cross-Origin-Opener-Policy", "same-origin"), ("Cross-Origin-Embedder-Policy", "require-corp")])
        elif path in ("/seen", "/notified", "/badge", "/downloaded", "/dropped", "/report", "/layout"):
            self.send(204, b"", "text/plain")
        elif path == "/redirect":
            target = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("to", ["/"])[0]
            if not target.startswith("/"):
                target = "/"
            self.send(302, b"", "text/plain", [("Location", target)])
        elif path == "/echo":
            # What the request carried, for clients that check their own headers.
            body = json.dumps({"headers": dict(self.headers.items())}).encode()
            self.send(200, body, "application/json")
        else:
            self.send(404, b"not found\n", "text/plain")


class QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # Clients that drop a connection or fail the TLS handshake (an untrusting client) are normal here.
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8443, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--state", default="build/demo-origin", help="folder for the certificate and key")
    parser.add_argument("--record", default=None, help="file that gets one JSON line per request")
    parser.add_argument("--front", default="/",
                        help="a path of this origin that / redirects to (e.g. /bench/bridge); / serves the demo page")
    parser.add_argument("--certificate-only", action="store_true",
                        help="make the certificate when it is missing, print its path and end")
    args = parser.parse_args()

    state = pathlib.Path(args.state).resolve()
    cert, key = ensure_certificate(state)
    if args.certificate_only:
        print("certificate: %s" % cert, flush=True)
        return
    Handler.recorder = Recorder(args.record)
    Handler.picture = wide_picture()
    if not args.front.startswith("/") or args.front.startswith("//"):
        sys.exit("demo-origin: --front must be a path of this origin")
    Handler.front = args.front

    server = QuietServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    # The handshake happens in the request's own thread, so a client that never completes it holds up nobody.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    print("origin: https://127.0.0.1:%d" % port, flush=True)
    print("certificate: %s" % cert, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
