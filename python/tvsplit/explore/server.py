"""The explorer's HTTP layer: the page's files, its API and the result files, answered from the state on the
server object."""

import http.server
import ipaddress
import json
import os
import re
import shutil
import socket
import threading
import time
import traceback
import urllib.parse
from importlib import resources

from .._images import ACCEPT, SUFFIXES, format_names
from .checks import Body, RequestError, check_same_origin, lambda_text, request_lambda
from .sessions import CHUNK, CLIENTS_KEPT, KEEP_ALIVE_SECONDS

LAMBDA_MIN, LAMBDA_MAX = 0.05, 5.0
# Connections waiting to be accepted: every page served at once may open its six at the same moment (a
# browser's connections per server). The kernel caps it at net.core.somaxconn (4096 on Linux since 5.4).
LISTEN_BACKLOG = 6 * CLIENTS_KEPT
DRAIN_LIMIT = 1 << 30  # a refused body is read and dropped up to this size, so the browser sees the answer
DRAIN_SECONDS = 10
# An upload must arrive whole within this many seconds, plus one per BODY_RATE bytes.
BODY_SECONDS = 60
BODY_RATE = 1 << 20
# The page shows raw 8-bit samples (input.raw, cartoon_KEY.raw, texture_KEY.raw: rows of interleaved
# channels), which cost nothing to write; the PNG files a download asks for are encoded then (and the 16-bit
# ones of a 16-bit image, cartoon_KEY_16.png and texture_KEY_16.png, split then).
RESULT_FILE = re.compile(
    r"/files/([0-9a-f]{32})/" r"(input\.raw|(?:cartoon|texture)_[0-9a-f]{8}(?:\.raw|\.png|_16\.png))"
)


# The page's words for the image formats the server reads, filled in from _images.FORMATS.
PAGE_FORMATS = {b"{{accept}}": ACCEPT.encode(), b"{{formats}}": format_names().encode()}


def static_files():
    """The page's files, read once from the package: name -> (bytes, content type); the page itself with its
    list of image formats filled in."""
    types = {
        ".html": "text/html; charset=utf-8",
        ".css": "text/css; charset=utf-8",
        ".js": "text/javascript; charset=utf-8",
        ".svg": "image/svg+xml",
    }
    files = {}
    for entry in (resources.files("tvsplit.explore") / "static").iterdir():
        kind = types.get(os.path.splitext(entry.name)[1])
        if kind:
            body = entry.read_bytes()
            if entry.name == "index.html":
                for placeholder, text in PAGE_FORMATS.items():
                    body = body.replace(placeholder, text)
            files[entry.name] = (body, kind)
    return files


SECURITY_HEADERS = {
    # Everything comes from this server; the page may not load or send anything anywhere else.
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}


# A page that aborts a request closes its connection; the answer is then dropped.
CONNECTION_LOST = (BrokenPipeError, ConnectionResetError, TimeoutError)


class Handler(http.server.BaseHTTPRequestHandler):
    """Answers the requests of one connection, with the state on its Server (self.server)."""

    protocol_version = "HTTP/1.1"
    timeout = 60  # seconds a connection may stay silent, so that a stalled client cannot hold up closing
    disable_nagle_algorithm = True  # a small answer goes out at once, not after the client's delayed ACK
    server_version = "tvsplit-explore"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.respond(self.get)

    def do_POST(self):
        self.respond(self.post)

    def do_PUT(self):
        self.respond(self.not_allowed)

    do_DELETE = do_PATCH = do_PUT

    def respond(self, action):
        with self.server.explorer.answering() as admitted:
            self.answer(action if admitted else self.refuse)

    def refuse(self, url):
        self.close_connection = True
        raise RequestError(503, "the server is stopping")

    def answer(self, action):
        try:
            try:
                self.check_host()
                url = urllib.parse.urlsplit(self.path)
                if self.command != "GET" or url.path in ("/api/split", "/api/alive"):
                    self.check_same_origin()
                action(url)
            except CONNECTION_LOST:
                raise
            except RequestError as error:
                if error.unread or error.broken:
                    self.close_connection = True
                self.send_json({"error": error.message}, error.status)
                if error.unread:
                    self.discard_body(error.unread)
            except MemoryError:
                self.send_json({"error": "the server ran out of memory for this request"}, 507)
            except Exception as error:  # a fault of the server: say so on the page and in the terminal
                traceback.print_exc()
                self.close_connection = True
                self.send_json({"error": f"the server failed: {error}"}, 500)
        except CONNECTION_LOST:
            self.close_connection = True  # the page gave up on this request

    def discard_body(self, remaining):
        """Reads and drops what is left of a refused body after the answer, so that the browser, still
        sending it, reads the answer rather than a reset connection. A client that stops sending is
        given up on, and so is one still sending after DRAIN_SECONDS."""
        body = Body(self.rfile, self.connection, time.monotonic() + DRAIN_SECONDS)
        remaining = min(remaining, DRAIN_LIMIT)
        try:
            while remaining > 0:
                chunk = body.read(min(CHUNK, remaining))
                if not chunk:
                    break
                remaining -= len(chunk)
        except OSError:  # TimeoutError included
            pass

    def check_host(self):
        # A page from another site that reaches this server through a renamed host gets nothing.
        allowed = self.server.allowed_hosts
        if allowed is not None and self.headers.get("Host", "").lower() not in allowed:
            raise RequestError(403, "unexpected Host header")

    def check_same_origin(self):
        """Every request that changes the server's state (an upload, a split that fills its results)
        must come from this server's own page, or from no page at all."""
        try:
            check_same_origin(self.headers, f"http://{self.headers.get('Host', '').lower()}")
        except RequestError:
            self.close_connection = True  # its body is not read
            raise

    def not_allowed(self, url):
        self.close_connection = True
        raise RequestError(405, "only GET and POST are answered here")

    def get(self, url):
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/":
            self.send_static("index.html")
        elif url.path.startswith("/static/") and url.path[8:] in self.server.static:
            self.send_static(url.path[8:])
        elif url.path == "/api/config":
            self.send_json(self.config())
        elif url.path == "/api/split":
            self.send_json(self.split(query))
        elif url.path == "/api/alive":
            self.send_json(self.alive(query))
        elif RESULT_FILE.fullmatch(url.path):
            self.send_result_file(url.path)
        else:
            raise RequestError(404, "not found")

    def post(self, url):
        if url.path != "/api/images":
            self.close_connection = True  # its body is not read
            raise RequestError(404, "not found")
        query = urllib.parse.parse_qs(url.query)
        length = self.headers.get("Content-Length")
        if length is None or not re.fullmatch(r"[0-9]{1,15}", length):
            self.close_connection = True
            raise RequestError(411, "the upload needs a Content-Length")
        client = self.server.explorer.client(first(query, "client"))
        name = os.path.basename(first(query, "name") or "image.png")[:200]
        deadline = time.monotonic() + BODY_SECONDS + int(length) / BODY_RATE
        try:
            image = self.server.explorer.upload(
                client, name, Body(self.rfile, self.connection, deadline), int(length)
            )
        finally:
            self.connection.settimeout(self.timeout)
        self.send_json(image.describe())

    def config(self):
        start = self.server.explorer.start
        return {
            "lambdaMin": LAMBDA_MIN,
            "lambdaMax": LAMBDA_MAX,
            "maxPixels": self.server.explorer.max_pixels,
            "maxBytes": self.server.explorer.max_bytes,
            "suffixes": list(SUFFIXES),
            "keepAlive": KEEP_ALIVE_SECONDS,
            "start": start.describe() if start else None,
        }

    def alive(self, query):
        """A page's sign of life (it keeps its image held), answered with whether its image is still there
        and, when not, why."""
        client_id = first(query, "client")
        if client_id is None:
            raise RequestError(400, "no client id")
        self.server.explorer.client(client_id)
        try:
            self.server.explorer.image(first(query, "image") or "")
        except RequestError as error:
            return {"image": False, "error": error.message}
        return {"image": True}

    def split(self, query):
        image = self.server.explorer.image(first(query, "image") or "")
        text = first(query, "lambda") or ""
        lam = request_lambda(text)
        client = self.server.explorer.client(first(query, "client"))
        seq = first(query, "seq") or "0"
        if not re.fullmatch(r"[0-9]{1,15}", seq):
            raise RequestError(400, "malformed request number")
        found = self.server.explorer.split(image, lam, client, int(seq))
        if found is None:
            raise RequestError(409, "superseded by a newer request")
        result, cached = found
        files = f"/files/{image.id}/"
        return {
            "lambda": lambda_text(text),
            "iterations": result.iterations,
            "seconds": result.seconds,
            "cached": cached,
            "channels": result.channels,
            "cartoon": f"{files}cartoon_{result.key}.raw",
            "texture": f"{files}texture_{result.key}.raw",
            "cartoonPng": f"{files}cartoon_{result.key}.png",
            "texturePng": f"{files}texture_{result.key}.png",
            **(
                {
                    "cartoonPng16": f"{files}cartoon_{result.key}_16.png",
                    "texturePng16": f"{files}texture_{result.key}_16.png",
                }
                if image.full_depth is not None
                else {}
            ),
        }

    def send_result_file(self, path):
        image_id, name = RESULT_FILE.fullmatch(path).groups()
        image = self.server.explorer.image(image_id)
        if name.endswith(".png"):
            self.server.explorer.check_open()
            path, kind = image.png(name), "image/png"
        else:
            path, kind = os.path.join(image.folder, name), "application/octet-stream"
        try:
            file = open(path, "rb")
        except FileNotFoundError:
            raise RequestError(410, "this result is no longer on the server; compute it again")
        with file:
            size = os.fstat(file.fileno()).st_size
            self.send_head(200, kind, size, {"Cache-Control": "private, max-age=3600"})
            shutil.copyfileobj(file, self.wfile, CHUNK)

    def send_static(self, name):
        body, kind = self.server.static[name]
        self.send_body(body, kind, {"Cache-Control": "no-cache"})

    def send_json(self, value, status=200):
        body = json.dumps(value, ensure_ascii=False).encode()
        self.send_body(body, "application/json; charset=utf-8", {"Cache-Control": "no-store"}, status)

    def send_body(self, body, kind, headers, status=200):
        self.send_head(status, kind, len(body), headers)
        self.wfile.write(body)

    def send_head(self, status, kind, length, headers):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(length))
        for name, value in {**SECURITY_HEADERS, **headers}.items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()


def first(query, name):
    values = query.get(name)
    return values[0] if values else None


class Server(http.server.ThreadingHTTPServer):
    """The explorer's HTTP server; its handlers find the state they share on it: the explorer (images,
    clients, limits), the page's files and the Host header values accepted."""

    daemon_threads = True
    block_on_close = False
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, host, port, explorer, static):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.explorer = explorer
        self.static = static
        self.connections = set()  # the sockets of the connections being served
        self.connections_lock = threading.Lock()
        super().__init__((host, port), Handler)
        host, port = self.server_address[:2]
        self.allowed_hosts = loopback_hosts(host, port)  # None accepts any

    def process_request(self, request, client_address):
        with self.connections_lock:
            self.connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self.connections_lock:
            self.connections.discard(request)
        super().shutdown_request(request)

    def stop_reading(self):
        """Ends every read of a request under way (a slow upload, a connection waiting for its next
        request): the answers of requests already read can still be sent."""
        with self.connections_lock:
            connections = list(self.connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RD)
            except OSError:
                pass


def loopback_hosts(host, port):
    """The Host header values a browser sends to a server on a loopback address, or None for other
    interfaces (which a user opens by name or address as they like)."""
    try:
        if not ipaddress.ip_address(host).is_loopback:
            return None
    except ValueError:
        if host != "localhost":
            return None
    names = {"127.0.0.1", "localhost", "[::1]", f"[{host}]" if ":" in host else host}
    return {f"{name}:{port}" for name in names} | (names if port == 80 else set())
