#!/usr/bin/python3
"""The demo origin: a small HTTPS server on 127.0.0.1 that stands in for the hosted web application.

It serves a page that exercises the shell's page interface (its own title bar, chat and outside links,
downloads and the download preferences, pictures, notifications, the badge, a drop zone, the update check), the
sign-in start and finish pages of a browser sign-in, and records every request it gets, so scripts and tests can
see what the page did. A sign-in verifier is recorded only as its SHA-256 digest. The certificate is
self-signed and made on first use with the openssl tool, stored in the state folder; a build of the shell trusts
exactly that certificate.

It is the update server of such a build too: the state folder holds a minisign key pair (made on first use
with the minisign tool; the secret key never leaves that folder), the build checks update signatures against
its public key, and /updates/windows-x86_64/latest.json offers no update unless --offer-update names a version.
Then the manifest offers that version with a small package ("MZ..." bytes) signed by the key, or with
--tamper-update a package whose bytes differ from what was signed. --manifest-fault serves that offer in a way
a client must refuse: "inflate" sends it gzip-encoded, padded to more than 1 MiB once decoded; "http-redirect"
redirects to the same manifest on a plain-http port of this origin.

On start it prints two lines and flushes them:
    origin: https://127.0.0.1:<port>
    certificate: <absolute path of the PEM certificate>
With --certificate-only it prints the certificate line and
    update public key: <base64 text of the minisign public key file>

Python's standard library only; run it with Debian's /usr/bin/python3.
"""

import argparse
import base64
import datetime
import fcntl
import gzip
import hashlib
import html as html_text
import json
import os
import pathlib
import re
import shutil
import socket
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
# The project's top-level CMakeLists.txt, whose project() line holds the shell's version.
PROJECT_FILE = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"

RECORDED_HEADERS = ("host", "user-agent", "accept", "referer", "sec-fetch-dest", "sec-fetch-mode", "cookie")


def shell_version():
    """The shell's version, as the build gives it to the program: project(velmora VERSION x.y.z ...)."""
    try:
        text = PROJECT_FILE.read_text()
    except OSError as error:
        sys.exit("demo-origin: cannot read the shell's version from %s (%s)" % (PROJECT_FILE, error.strerror))
    found = re.search(r"^project\(\s*velmora\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)\b", text, re.MULTILINE)
    if found is None:
        sys.exit("demo-origin: %s names no project version" % PROJECT_FILE)
    return found.group(1)


def placeholder_manifest(version):
    """The manifest when no update is offered: the shell's own version, so no update is found."""
    return {
        "version": version,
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


def ensure_update_key(state):
    """The minisign key pair that signs update packages, made once per state folder; the public key file."""
    public, secret = state / "update.pub", state / "update.key"
    if public.exists() and secret.exists():
        return public, secret
    minisign = shutil.which("minisign")
    if minisign is None:
        sys.exit("demo-origin: the minisign tool is needed to make the update key (apt-get install minisign)")
    # The two files are one pair: two starts at once must not each move in one half of their own.
    with open(state / ".update-key.lock", "w") as lock, tempfile.TemporaryDirectory(dir=state) as scratch:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if public.exists() and secret.exists():
            return public, secret
        tmp_public, tmp_secret = pathlib.Path(scratch) / "update.pub", pathlib.Path(scratch) / "update.key"
        # -W: no password on the secret key, so packages can be signed without a prompt.
        subprocess.run([minisign, "-G", "-W", "-p", str(tmp_public), "-s", str(tmp_secret)],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The comment names the key id in 16 hex digits (the tool drops leading zeros), so the file, and the
        # base64 text a build takes, always has the same length.
        key_line = tmp_public.read_text().splitlines()[1]
        key_id = int.from_bytes(base64.b64decode(key_line)[2:10], "little")
        tmp_public.write_text("untrusted comment: minisign public key %016X\n%s\n" % (key_id, key_line))
        os.chmod(tmp_secret, 0o600)
        os.replace(tmp_secret, secret)
        os.replace(tmp_public, public)
    return public, secret


def signed_package(secret, version):
    """A small stand-in for a Windows installer and the base64 text of its minisign signature file, whose
    trusted comment names the version."""
    package = (b"MZ" + b"\0" * 62 + ("Velmora demo update package %s\n" % version).encode()).ljust(512, b"\0")
    with tempfile.TemporaryDirectory() as scratch:
        path = pathlib.Path(scratch) / "package.exe"
        path.write_bytes(package)
        comment = "timestamp:%d\tfile:velmora-%s-setup.exe\tversion:%s" % (
            int(datetime.datetime.now(datetime.timezone.utc).timestamp()), version, version)
        subprocess.run([shutil.which("minisign") or "minisign", "-S", "-s", str(secret), "-t", comment,
                        "-m", str(path)], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        signature = (pathlib.Path(scratch) / "package.exe.minisig").read_bytes()
    return package, base64.b64encode(signature).decode()


def update_offer(origin, secret, version, tamper):
    """The manifest that offers version, the package's path on this origin and the bytes served there."""
    package, signature = signed_package(secret, version)
    path = "/updates/velmora-%s-setup.exe" % version
    if tamper:
        package = package[:100] + bytes([package[100] ^ 0xFF]) + package[101:]
    manifest = {
        "version": version,
        "notes": "A demo update offered by the demo origin.",
        "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {"windows-x86_64": {"url": origin + path, "signature": signature}},
    }
    return manifest, path, package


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
    manifest = None  # set by main()
    # File downloads asked to wait (?hold=KEY): each sends its headers and all but its last byte, and that byte
    # once /release?key=KEY came (or after a minute). Tests keep downloads in progress with it.
    holds = {}
    holds_lock = threading.Lock()
    # The name the space's files are offered under, once a test set one with /file-name?name=NAME (an empty
    # name: each file's own name again).
    file_name = ""
    # How the space's files are sent, once a test set it with /file-fault?cut=...&hold=...&size=... (no
    # arguments: whole, at once, again); a download's own query (the same keys, and name) comes first. See
    # send_cut.
    file_fault = {}
    package_path = None
    package = b""
    scheme = "https"
    manifest_fault = None
    plain_port = None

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
            "scheme": self.scheme,
        })
        return parsed

    def send_headers(self, status, length, content_type, extra):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def send(self, status, body, content_type, extra=()):
        self.send_headers(status, len(body), content_type, extra)
        if self.command != "HEAD":
            self.wfile.write(body)

    def hold(self, key):
        with self.holds_lock:
            return self.holds.setdefault(key, {"changed": threading.Condition(), "released": False})

    def send_held(self, key, body, content_type, extra):
        held = self.hold(key)
        self.send_headers(200, len(body), content_type, extra)
        self.wfile.write(body[:-1])
        self.wfile.flush()
        with held["changed"]:
            held["changed"].wait_for(lambda: held["released"], 60)
        self.wfile.write(body[-1:])

    def send_cut(self, cut, hold, size, content_type, extra):
        """A body of `size` bytes announced whole, of which only the first half is sent (then, with hold, the
        release is awaited): "short" then ends the connection cleanly (TLS close_notify, then FIN), "drop"
        resets it (RST). A short body comes as an HTTP/1.0 response, whose connection ends with it: a client
        may take that end for the body's, though fewer bytes came than announced."""
        line = b"The demo origin's cut file.\n"
        body = (line * (size // len(line) + 1))[:size]
        if cut == "short":
            self.protocol_version = "HTTP/1.0"
            extra = list(extra) + [("Connection", "close")]
        self.send_headers(200, size, content_type, extra)
        self.wfile.write(body[:size // 2])
        self.wfile.flush()
        if hold:
            held = self.hold(hold)
            with held["changed"]:
                held["changed"].wait_for(lambda: held["released"], 60)
        self.close_connection = True
        connection = self.connection
        if cut == "drop":
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(connection.detach())
            return
        connection.settimeout(5)
        try:
            plain = connection.unwrap()
            plain.shutdown(socket.SHUT_RDWR)
            plain.close()
        except OSError:
            pass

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
        elif path in ("/demo.js", "/titlebar.js"):
            self.send_file(path[1:], "text/javascript; charset=utf-8")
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
            headers = [("Content-Disposition", 'attachment; filename="space-file-%s.txt"' % file_id[:8])]
            if self.file_name:
                headers = [("Content-Disposition", "attachment; filename*=UTF-8''" +
                            urllib.parse.quote(self.file_name, safe=""))]
            query = dict(self.file_fault, **{k: v[0] for k, v in
                                             urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).items()})
            if query.get("name"):
                headers = [("Content-Disposition", "attachment; filename*=UTF-8''" +
                            urllib.parse.quote(query["name"], safe=""))]
            hold = query.get("hold", "")
            if query.get("cut") in ("short", "drop") and self.command == "GET":
                self.send_cut(query["cut"], hold, int(query.get("size") or 400000), "application/octet-stream",
                              headers)
            elif hold and self.command == "GET":
                # Long enough that the client has the response before the hold, whatever it buffers first.
                body += b"." * 4096 + b"\n"
                self.send_held(hold, body, "text/plain; charset=utf-8", headers)
            else:
                self.send(200, body, "text/plain; charset=utf-8", headers)
        elif path == "/file-name":
            Handler.file_name = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("name", [""])[0]
            self.send(204, b"", "text/plain")
        elif path == "/file-fault":
            Handler.file_fault = {k: v[0] for k, v in
                                  urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).items()}
            self.send(204, b"", "text/plain")
        elif path == "/release":
            key = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query).get("key", [""])[0]
            held = self.hold(key)
            with held["changed"]:
                held["released"] = True
                held["changed"].notify_all()
            self.send(204, b"", "text/plain")
        elif path == "/files/report.pdf":
            # A download, like the service's files: shown inline, it would replace the page in the frameless
            # window, which has no way back.
            self.send(200, PDF, "application/pdf", [("Content-Disposition", 'attachment; filename="report.pdf"')])
        elif path == "/pic.png":
            self.send(200, self.picture, "image/png")
        elif path == "/updates/windows-x86_64/latest.json":
            if self.manifest_fault == "http-redirect" and self.scheme == "https":
                target = "http://127.0.0.1:%d%s" % (self.plain_port, path)
                self.send(302, b"", "text/plain", [("Location", target)])
            elif self.manifest_fault == "inflate":
                padded = dict(self.manifest, notes="n" * (2 << 20))
                self.send(200, gzip.compress(json.dumps(padded).encode()), "application/json",
                          [("Content-Encoding", "gzip")])
            else:
                self.send(200, json.dumps(self.manifest).encode(), "application/json")
        elif self.package_path is not None and path == self.package_path:
            self.send(200, self.package, "application/octet-stream")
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
                        help="make the certificate and the update key when they are missing, print the "
                             "certificate's path and the update public key, and end")
    parser.add_argument("--offer-update", metavar="VERSION", default=None,
                        help="the update manifest offers this version (e.g. 1.0.8) with a signed package")
    parser.add_argument("--tamper-update", action="store_true",
                        help="with --offer-update: the package served is not the one that was signed")
    parser.add_argument("--manifest-fault", choices=("inflate", "http-redirect"), default=None,
                        help="with --offer-update: the manifest comes gzip-encoded and over 1 MiB decoded, or "
                             "through a redirect to plain http")
    args = parser.parse_args()
    if args.offer_update is not None and not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?",
                                                          args.offer_update):
        parser.error("--offer-update must be a version such as 1.0.8 or 1.1.0-beta.1")
    if args.tamper_update and args.offer_update is None:
        parser.error("--tamper-update needs --offer-update")
    if args.manifest_fault and args.offer_update is None:
        parser.error("--manifest-fault needs --offer-update")

    state = pathlib.Path(args.state).resolve()
    cert, key = ensure_certificate(state)
    update_public, update_secret = ensure_update_key(state)
    if args.certificate_only:
        print("certificate: %s" % cert, flush=True)
        print("update public key: %s" % base64.b64encode(update_public.read_bytes()).decode(), flush=True)
        return
    Handler.recorder = Recorder(args.record)
    Handler.manifest = placeholder_manifest(shell_version())
    Handler.picture = wide_picture()
    if not args.front.startswith("/") or args.front.startswith("//"):
        sys.exit("demo-origin: --front must be a path of this origin")
    Handler.front = args.front

    try:
        server = QuietServer(("127.0.0.1", args.port), Handler)
    except OSError as error:
        sys.exit("demo-origin: cannot listen on 127.0.0.1:%d (%s); is another demo origin or program using it?"
                 % (args.port, error.strerror or error))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    # The handshake happens in the request's own thread, so a client that never completes it holds up nobody.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    Handler.manifest_fault = args.manifest_fault
    if args.manifest_fault == "http-redirect":
        plain_handler = type("PlainHandler", (Handler,), {"scheme": "http"})
        plain = QuietServer(("127.0.0.1", 0), plain_handler)
        plain.daemon_threads = True
        Handler.plain_port = plain.server_address[1]
        threading.Thread(target=plain.serve_forever, daemon=True).start()
    if args.offer_update is not None:
        Handler.manifest, Handler.package_path, Handler.package = update_offer(
            "https://127.0.0.1:%d" % port, update_secret, args.offer_update, args.tamper_update)
    print("origin: https://127.0.0.1:%d" % port, flush=True)
    print("certificate: %s" % cert, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
