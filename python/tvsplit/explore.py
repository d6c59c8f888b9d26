"""A local web page for choosing λ: the input, its cartoon and its texture side by side, recomputed when the
λ slider is released.

    python3 -m tvsplit.explore [IMAGE] [--port N] [--host ADDR] [--max-megapixels M] [--max-bytes B]

The server listens on 127.0.0.1 unless --host names another interface, serves every file of the page itself
(nothing is fetched from the network) and keeps uploads and results in one temporary folder, removed on exit.
The cartoon and texture it offers for download are written by tvsplit.write_png, so they hold the bytes that
`tvsplit IMAGE λ cartoon.png texture.png` writes.
"""

import argparse
import collections
import contextlib
import http.server
import ipaddress
import json
import math
import os
import re
import secrets
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
from importlib import resources

import numpy as np

from . import _core, read_png, split, write_png

LAMBDA_MIN, LAMBDA_MAX = 0.05, 5.0
DEFAULT_MAX_MEGAPIXELS = 50.0
DEFAULT_MAX_BYTES = 256 << 20
UPLOADS_KEPT = 16  # uploads of clients that went away are dropped oldest first beyond this
RESULTS_KEPT = 32  # per image: enough for going back and forth along the slider and the strip
RESULT_BYTES_KEPT = 1 << 30  # per image, of raw samples; the newest result is kept whatever its size
CLIENTS_KEPT = 256
CHUNK = 1 << 20
DRAIN_LIMIT = 1 << 30  # a refused body is read and dropped up to this size, so the browser sees the answer
DRAIN_SECONDS = 10

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Plain decimal text, as a user types it: no sign, no "nan", no "inf", no hexadecimal.
LAMBDA_TEXT = re.compile(r"(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
TOKEN = re.compile(r"[0-9a-f]{16,64}")
# The page shows raw 8-bit samples (input.raw, cartoon_KEY.raw, texture_KEY.raw: rows of interleaved
# channels), which cost nothing to write; the PNG files a download asks for are encoded then.
RESULT_FILE = re.compile(r"/files/([0-9a-f]{32})/(input\.raw|(?:cartoon|texture)_[0-9a-f]{8}\.(?:raw|png))")


class RequestError(Exception):
    """A request the server refuses, with the HTTP status and the message the page shows."""

    def __init__(self, status, message, broken=False):
        super().__init__(message)
        self.status = status
        self.message = message
        self.unread = 0  # bytes of the request body not read when it was refused
        self.broken = broken  # the connection failed: answer if possible, then close it


def parse_lambda(text):
    """λ as the command line reads it (decimal text to double, then to single precision), for plain decimal
    text of a finite number ≥ 0 only; anything else is refused with a message."""
    text = text.strip()
    if len(text) > 40 or not LAMBDA_TEXT.fullmatch(text):
        raise RequestError(400, f"λ must be a decimal number ≥ 0, such as 0.5; got “{text[:40]}”")
    with np.errstate(over="ignore"):
        value = float(np.float32(float(text)))
    if not math.isfinite(value):
        raise RequestError(400, f"λ = {text} is too large for single precision")
    return value


def lambda_key(value):
    """The single-precision bits of λ, which name its result files: texts that give the same float share
    them."""
    return struct.pack(">f", value).hex()


def png_dimensions(head):
    """(width, height) from the header chunk at the start of a PNG, or None when the chunk is not there (the
    decoder then refuses the file). Raises RequestError when the data does not start with the PNG
    signature."""
    if not head.startswith(PNG_SIGNATURE[: len(head)]) or len(head) < len(PNG_SIGNATURE):
        raise RequestError(415, "this is not a PNG file")
    if len(head) < 24 or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def megapixels(pixels):
    """A pixel count in megapixels, to three significant digits and without an exponent."""
    return np.format_float_positional(float(f"{pixels / 1e6:.3g}"), trim="-")


def check_pixels(width, height, max_pixels):
    if width * height > max_pixels:
        raise RequestError(
            413,
            f"the image has {width} × {height} pixels ({megapixels(width * height)} megapixels); "
            f"this server takes at most {megapixels(max_pixels)} megapixels (--max-megapixels)",
        )


def receive(stream, size):
    """Up to size bytes of a request body, at least one; RequestError when the client stops sending."""
    try:
        data = stream.read(size)
    except OSError:  # a reset connection or a client silent for longer than the timeout
        data = b""
    if size and not data:
        raise RequestError(400, "the upload ended early", broken=True)
    return data


def store(write, *arguments):
    """Writes into the temporary folder; a full or failing disk is the server's trouble, told as such."""
    try:
        write(*arguments)
    except OSError as error:
        raise RequestError(507, f"the server cannot store files: {error.strerror or error}")


def to_bytes(samples):
    """Float samples as the 8-bit samples io_png's float writer stores for them."""
    return _core.quantise(samples)


class Result:
    def __init__(self, key, channels, iterations, seconds, size):
        self.key = key  # names its files: cartoon_KEY.raw, texture_KEY.raw and the PNGs
        self.channels = channels
        self.iterations = iterations
        self.seconds = seconds
        self.size = size  # bytes of its two raw files


class Image:
    """A decoded image, its folder of result files and the results computed so far."""

    def __init__(self, folder, name, samples):
        self.id = os.path.basename(folder)
        self.folder = folder
        self.name = name
        self.samples = samples
        self.results = collections.OrderedDict()  # λ key -> Result, least recently used first
        self.pending = set()  # λ keys being computed
        self.changed = threading.Condition()  # guards results and pending
        self.files = threading.Lock()  # guards the folder: writes, and its removal
        self.removed = False

    def describe(self):
        height, width = self.samples.shape[:2]
        return {
            "id": self.id,
            "name": self.name,
            "width": width,
            "height": height,
            "channels": 1 if self.samples.ndim == 2 else self.samples.shape[2],
            "input": f"/files/{self.id}/input.raw",
        }

    def result(self, lam):
        """The result at λ, computed once however many requests ask for it at the same time. Returns
        (result, cached)."""
        key = lambda_key(lam)
        with self.changed:
            while key in self.pending:
                self.changed.wait()
            if key in self.results:
                self.results.move_to_end(key)
                return self.results[key], True
            self.pending.add(key)
        result = None
        try:
            result = self.compute(lam, key)
        finally:
            with self.changed:
                self.pending.discard(key)
                if result is not None:
                    self.results[key] = result
                    self.evict()
                self.changed.notify_all()
        return result, False

    def evict(self):
        """Drops the least recently used results beyond the count and the bytes kept."""
        def too_many():
            size = sum(result.size for result in self.results.values())
            return len(self.results) > RESULTS_KEPT or size > RESULT_BYTES_KEPT

        while len(self.results) > 1 and too_many():
            key, _ = self.results.popitem(last=False)
            parts = ("cartoon", "texture")
            self.delete_files(*(f"{part}_{key}.{kind}" for part in parts for kind in ("raw", "png")))

    def compute(self, lam, key):
        start = time.perf_counter()
        cartoon, texture, iterations = split(self.samples, lam, return_iterations=True)
        seconds = time.perf_counter() - start
        names = f"cartoon_{key}.raw", f"texture_{key}.raw"
        planes = to_bytes(cartoon), to_bytes(texture)
        with self.files:
            if self.removed:
                raise RequestError(410, "this image was dropped from the server; load it again")
            try:
                for name, plane in zip(names, planes):
                    store(self.write, name, plane.tobytes())
            except RequestError:
                self.delete_files(*names, *(name + ".part" for name in names))
                raise
        channels = 1 if cartoon.ndim == 2 else cartoon.shape[2]
        return Result(key, channels, [int(n) for n in iterations], seconds, 2 * cartoon.size)

    def write(self, name, data):
        """Writes a file next to its final name and renames it, so a file is served whole or not at all."""
        path = os.path.join(self.folder, name)
        with open(path + ".part", "wb") as file:
            file.write(data)
        os.replace(path + ".part", path)

    def png(self, name):
        """The path of a result's PNG, encoded from its raw samples when first asked for: io_png writes the
        same bytes from them as the tool writes from its float samples. Raises RequestError."""
        path = os.path.join(self.folder, name)
        if os.path.exists(path):
            return path
        height, width = self.samples.shape[:2]
        try:
            samples = np.fromfile(path[: -len(".png")] + ".raw", np.uint8)
        except FileNotFoundError:
            raise RequestError(410, "this result is no longer on the server; compute it again")
        samples = samples.reshape(height, width, -1)
        part = f"{path}.{secrets.token_hex(4)}.part"  # two downloads at once each encode their own
        try:
            store(write_png, part, samples)
            with self.files:
                if self.removed:
                    raise RequestError(410, "this image was dropped from the server; load it again")
                os.replace(part, path)
        finally:
            self.delete_files(os.path.basename(part))
        return path

    def delete_files(self, *names):
        for name in names:
            try:
                os.remove(os.path.join(self.folder, name))
            except FileNotFoundError:
                pass

    def remove(self):
        with self.files:
            self.removed = True
            shutil.rmtree(self.folder, ignore_errors=True)


class Client:
    """One page: its requests are served one after another, and a request older than the newest one it has
    sent is dropped before its split starts."""

    def __init__(self):
        self.newest = 0
        self.lock = threading.Lock()
        self.upload = None  # the image this page uploaded last

    def superseded(self, seq):
        return seq < self.newest


class Explorer:
    """The state the request handlers share: images, clients, limits and the temporary folder."""

    def __init__(self, folder, max_pixels, max_bytes):
        self.folder = folder
        self.max_pixels = max_pixels
        self.max_bytes = max_bytes
        self.lock = threading.Lock()
        self.images = {}
        self.uploads = collections.OrderedDict()  # uploaded image ids, least recently used first
        self.clients = collections.OrderedDict()
        self.start = None
        self.closing = False
        self.running = 0  # requests being answered
        self.idle = threading.Condition(self.lock)

    @contextlib.contextmanager
    def answering(self):
        """Counts a request while it is answered, so that closing can wait for it; yields False, counting
        nothing, once the server is stopping."""
        with self.lock:
            admitted = not self.closing
            self.running += admitted
        try:
            yield admitted
        finally:
            if admitted:
                with self.lock:
                    self.running -= 1
                    self.idle.notify_all()

    def check_open(self):
        """Called before decoding or splitting: no new work starts once the server is stopping."""
        if self.closing:
            raise RequestError(503, "the server is stopping")

    def close(self):
        """Refuses new work and waits until every request under way is answered: a thread must not be
        inside the compiled module when the process ends, nor write into the folder once it is gone."""
        with self.lock:
            self.closing = True
            while self.running:
                self.idle.wait()

    def new_folder(self):
        folder = os.path.join(self.folder, secrets.token_hex(16))
        os.mkdir(folder)
        return folder

    def add_image(self, path, name, folder):
        """Decodes the PNG at path into a new image kept in folder. Raises RequestError."""
        self.check_open()
        try:
            samples = read_png(path)
        except OSError:
            raise RequestError(422, "this PNG cannot be decoded: it is damaged, truncated or hostile")
        except MemoryError:
            raise RequestError(507, "there is not enough memory to decode this image")
        check_pixels(samples.shape[1], samples.shape[0], self.max_pixels)
        image = Image(folder, name, samples)
        store(image.write, "input.raw", samples.tobytes())
        with self.lock:
            self.images[image.id] = image
        return image

    def load_start(self, path):
        with open(path, "rb") as file:
            dimensions = png_dimensions(file.read(24))
        if dimensions:
            check_pixels(*dimensions, self.max_pixels)
        self.start = self.add_image(path, os.path.basename(path), self.new_folder())

    def upload(self, client, name, stream, length):
        """Stores a request body of the given length as a PNG and decodes it. Raises RequestError, which
        tells how much of the body is left unread."""
        folder = self.new_folder()
        path = os.path.join(folder, "upload.png")
        received = 0
        try:
            if length > self.max_bytes:
                raise RequestError(
                    413,
                    f"the file has {length} bytes; this server takes at most {self.max_bytes} "
                    f"(--max-bytes)",
                )
            with open(path, "wb") as file:
                head = receive(stream, min(length, 24))
                received = len(head)
                dimensions = png_dimensions(head)
                if dimensions:
                    check_pixels(*dimensions, self.max_pixels)
                store(file.write, head)
                while received < length:
                    chunk = receive(stream, min(CHUNK, length - received))
                    store(file.write, chunk)
                    received += len(chunk)
            image = self.add_image(path, name, folder)
            os.remove(path)
        except BaseException as error:
            shutil.rmtree(folder, ignore_errors=True)
            if isinstance(error, RequestError):
                error.unread = length - received
            raise
        self.keep_upload(client, image)
        return image

    def keep_upload(self, client, image):
        """Keeps a page's new upload in place of its previous one, and at most UPLOADS_KEPT in all."""
        dropped = []
        with self.lock:
            if client is not None:
                if client.upload is not None:
                    dropped.append(client.upload)
                client.upload = image.id
            self.uploads[image.id] = True
            while len(self.uploads) > UPLOADS_KEPT:
                dropped.append(next(iter(self.uploads)))
                self.uploads.popitem(last=False)
            for image_id in dropped:
                self.uploads.pop(image_id, None)
            dropped = [self.images.pop(image_id) for image_id in dropped if image_id in self.images]
        for old in dropped:  # outside the lock: a removal waits for the image's writes under way
            old.remove()

    def image(self, image_id):
        with self.lock:
            image = self.images.get(image_id)
            if image is not None and image_id in self.uploads:
                self.uploads.move_to_end(image_id)
        if image is None:
            raise RequestError(410, "this image is no longer on the server; load it again")
        return image

    def client(self, client_id):
        if client_id is None:
            return None
        if not TOKEN.fullmatch(client_id):
            raise RequestError(400, "malformed client id")
        with self.lock:
            client = self.clients.pop(client_id, None) or Client()
            self.clients[client_id] = client
            while len(self.clients) > CLIENTS_KEPT:
                self.clients.popitem(last=False)
        return client

    def split(self, image, lam, client, seq):
        """The result at λ for the page, or None when the page has sent a newer request meanwhile."""
        if client is None:
            self.check_open()
            return image.result(lam)
        with self.lock:
            client.newest = max(client.newest, seq)
        if client.superseded(seq):
            return None
        with client.lock:
            if client.superseded(seq):
                return None
            self.check_open()
            return image.result(lam)


def static_files():
    """The page's files, read once from the package: name -> (bytes, content type)."""
    types = {".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8",
             ".js": "text/javascript; charset=utf-8", ".svg": "image/svg+xml"}
    files = {}
    for entry in (resources.files(__package__) / "static").iterdir():
        kind = types.get(os.path.splitext(entry.name)[1])
        if kind:
            files[entry.name] = (entry.read_bytes(), kind)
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
    protocol_version = "HTTP/1.1"
    timeout = 60  # seconds a connection may stay silent, so that a stalled client cannot hold up closing
    disable_nagle_algorithm = True  # a small answer goes out at once, not after the client's delayed ACK
    server_version = "tvsplit-explore"
    explorer = None  # set on the class the server uses
    static = None
    allowed_hosts = None  # Host header values accepted; None accepts any

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.respond(self.get)

    def do_POST(self):
        self.respond(self.post)

    def respond(self, action):
        with self.explorer.answering() as admitted:
            self.answer(action if admitted else self.refuse)

    def refuse(self, url):
        self.close_connection = True
        raise RequestError(503, "the server is stopping")

    def answer(self, action):
        try:
            try:
                self.check_host()
                action(urllib.parse.urlsplit(self.path))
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
        given up on."""
        self.connection.settimeout(DRAIN_SECONDS)
        remaining = min(remaining, DRAIN_LIMIT)
        try:
            while remaining > 0:
                chunk = self.rfile.read(min(CHUNK, remaining))
                if not chunk:
                    break
                remaining -= len(chunk)
        except OSError:
            pass

    def check_host(self):
        # A page from another site that reaches this server through a renamed host gets nothing.
        if self.allowed_hosts is not None and self.headers.get("Host", "").lower() not in self.allowed_hosts:
            raise RequestError(403, "unexpected Host header")

    def get(self, url):
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/":
            self.send_static("index.html")
        elif url.path.startswith("/static/") and url.path[8:] in self.static:
            self.send_static(url.path[8:])
        elif url.path == "/api/config":
            self.send_json(self.config())
        elif url.path == "/api/split":
            self.send_json(self.split(query))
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
        client = self.explorer.client(first(query, "client"))
        name = os.path.basename(first(query, "name") or "image.png")[:200]
        image = self.explorer.upload(client, name, self.rfile, int(length))
        self.send_json(image.describe())

    def config(self):
        start = self.explorer.start
        return {
            "lambdaMin": LAMBDA_MIN,
            "lambdaMax": LAMBDA_MAX,
            "maxPixels": self.explorer.max_pixels,
            "maxBytes": self.explorer.max_bytes,
            "start": start.describe() if start else None,
        }

    def split(self, query):
        image = self.explorer.image(first(query, "image") or "")
        text = first(query, "lambda") or ""
        lam = parse_lambda(text)
        client = self.explorer.client(first(query, "client"))
        seq = first(query, "seq") or "0"
        if not seq.isdigit() or len(seq) > 15:
            raise RequestError(400, "malformed request number")
        found = self.explorer.split(image, lam, client, int(seq))
        if found is None:
            raise RequestError(409, "superseded by a newer request")
        result, cached = found
        files = f"/files/{image.id}/"
        return {
            "lambda": text.strip(),
            "iterations": result.iterations,
            "seconds": result.seconds,
            "cached": cached,
            "channels": result.channels,
            "cartoon": f"{files}cartoon_{result.key}.raw",
            "texture": f"{files}texture_{result.key}.raw",
            "cartoonPng": f"{files}cartoon_{result.key}.png",
            "texturePng": f"{files}texture_{result.key}.png",
        }

    def send_result_file(self, path):
        image_id, name = RESULT_FILE.fullmatch(path).groups()
        image = self.explorer.image(image_id)
        if name.endswith(".png"):
            self.explorer.check_open()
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
        body, kind = self.static[name]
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
    daemon_threads = True
    block_on_close = False

    def __init__(self, host, port, handler):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, port), handler)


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


def positive(kind):
    def parse(text):
        value = kind(text)
        if not value > 0 or not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be a positive number: {text}")
        return value

    return parse


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m tvsplit.explore",
        description="Serve a page that shows an image's cartoon and texture as λ changes.",
    )
    parser.add_argument("image", nargs="?", help="a PNG image to start with")
    parser.add_argument("--port", type=int, default=8000,
                        help="port to listen on; 0 picks a free one (default 8000)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--max-megapixels", type=positive(float), default=DEFAULT_MAX_MEGAPIXELS,
                        help=f"largest image accepted, in megapixels (default {DEFAULT_MAX_MEGAPIXELS:g})")
    parser.add_argument("--max-bytes", type=positive(int), default=DEFAULT_MAX_BYTES,
                        help=f"largest upload accepted, in bytes (default {DEFAULT_MAX_BYTES})")
    arguments = parser.parse_args(argv)
    if not 0 <= arguments.port <= 65535:
        parser.error(f"--port must be 0 to 65535: {arguments.port}")
    return arguments


def main(argv=None):
    arguments = parse_arguments(argv)
    folder = tempfile.mkdtemp(prefix="tvsplit-explore-")
    # SIGTERM ends the server like Ctrl-C, so that the temporary folder is removed either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        explorer = Explorer(folder, int(arguments.max_megapixels * 1e6), arguments.max_bytes)
        if arguments.image:
            try:
                explorer.load_start(arguments.image)
            except (RequestError, OSError) as error:
                message = error.message if isinstance(error, RequestError) else error.strerror
                print(f"tvsplit.explore: {arguments.image}: {message}", file=sys.stderr)
                return 1
        handler = type("ExplorerHandler", (Handler,), {"explorer": explorer, "static": static_files()})
        try:
            server = Server(arguments.host, arguments.port, handler)
        except OSError as error:
            where = f"{arguments.host} port {arguments.port}"
            print(f"tvsplit.explore: cannot listen on {where}: {error.strerror}", file=sys.stderr)
            return 1
        with server:
            host, port = server.server_address[:2]
            handler.allowed_hosts = loopback_hosts(host, port)
            shown = f"[{host}]" if ":" in host else host
            print(f"tvsplit explorer: http://{shown}:{port}/", flush=True)
            try:
                server.serve_forever()
            except (KeyboardInterrupt, SystemExit):
                pass
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            explorer.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
