"""The images the explorer holds: each decoded once, with its results at the λ values asked for so far kept in
its folder (least recently used dropped beyond a budget), and the pages' uploads and requests.

A 16-bit PNG is also kept at full depth: its 16-bit downloads are the files `tvsplit --depth 16` writes,
split (from the 16-bit samples) and encoded when either is first asked for. The page shows the 8-bit results."""

import collections
import contextlib
import os
import secrets
import shutil
import struct
import threading
import time

import numpy as np

from .. import _core, read_png, split, write_png
from .._images import NOT_READ, ImageError, is_png, read_image
from .._sixteen_bit import split_scale, stored
from .checks import (
    NOT_AN_IMAGE,
    RequestError,
    check_client_id,
    check_pixels,
    png_dimensions,
    receive,
    receive_exactly,
    store,
)
from .kinds import file_kind

UPLOADS_KEPT = 16  # uploads of clients that went away are dropped oldest first beyond this
RESULTS_KEPT = 32  # per image: enough for going back and forth along the slider and the strip
RESULT_BYTES_KEPT = 1 << 30  # per image, of raw samples; the newest result is kept whatever its size
CLIENTS_KEPT = 256
CHUNK = 1 << 20


def lambda_key(value):
    """The single-precision bits of λ, which name its result files: texts that give the same float share
    them."""
    return struct.pack(">f", value).hex()


class Result:
    def __init__(self, key, channels, iterations, seconds, size):
        self.key = key  # names its files: cartoon_KEY.raw, texture_KEY.raw, the PNGs and the 16-bit PNGs
        self.channels = channels
        self.iterations = iterations
        self.seconds = seconds
        self.size = size  # bytes of its two raw files


def sixteen_bit_name(part, key):
    return f"{part}_{key}_16.png"


class Image:
    """A decoded image, its folder of result files and the results computed so far. samples are what the tool
    reads, 8-bit; full_depth, for a 16-bit PNG only, the 16-bit samples it reads with --depth 16."""

    def __init__(self, folder, name, samples, kind="", full_depth=None):
        self.id = os.path.basename(folder)
        self.folder = folder
        self.name = name
        self.samples = samples
        self.kind = kind  # as kinds.file_kind names it
        self.full_depth = full_depth
        self.sixteen_bit = threading.Lock()  # one 16-bit split at a time: a second download finds its files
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
            "kind": self.kind,
            "sixteenBit": self.full_depth is not None,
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
            self.delete_files(
                *(f"{part}_{key}.{kind}" for part in parts for kind in ("raw", "png")),
                *(sixteen_bit_name(part, key) for part in parts),
            )

    def compute(self, lam, key):
        start = time.perf_counter()
        cartoon, texture, iterations = split(self.samples, lam, return_iterations=True)
        seconds = time.perf_counter() - start
        names = f"cartoon_{key}.raw", f"texture_{key}.raw"
        planes = _core.quantise(cartoon), _core.quantise(texture)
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
        if name.endswith("_16.png"):
            return self.sixteen_bit_png(name)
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

    def sixteen_bit_png(self, name):
        """The path of a 16-bit result PNG: the cartoon and the texture at its λ as `tvsplit --depth 16`
        writes them, both split and encoded when either is first asked for. Raises RequestError."""
        if self.full_depth is None:
            raise RequestError(404, "this image has no 16-bit samples: its results are 8-bit")
        key = name.split("_")[1]
        with self.sixteen_bit:
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                return path
            with self.changed:
                self.check_kept(key)
            lam = struct.unpack(">f", bytes.fromhex(key))[0]
            results = split(split_scale(self.full_depth), lam, data_range=255)
            scratch = {}  # final path -> the file it is written in
            try:
                for part, result in zip(("cartoon", "texture"), results):
                    final = os.path.join(self.folder, sixteen_bit_name(part, key))
                    scratch[final] = f"{final}.{secrets.token_hex(4)}.part"
                    store(write_png, scratch[final], stored(result))
                with self.files, self.changed:
                    if self.removed:
                        raise RequestError(410, "this image was dropped from the server; load it again")
                    self.check_kept(key)  # not dropped beyond the budget meanwhile
                    for final, written in scratch.items():
                        os.replace(written, final)
            finally:
                self.delete_files(*(os.path.basename(written) for written in scratch.values()))
        return path

    def check_kept(self, key):
        """Called with self.changed held."""
        if key not in self.results:
            raise RequestError(410, "this result is no longer on the server; compute it again")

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

    def close(self, seconds):
        """Refuses new work, waits up to that many seconds until every request under way is answered,
        then drops every image, so that a request still running writes nothing more into the folder.
        Returns whether every request was answered."""
        deadline = time.monotonic() + seconds
        with self.lock:
            self.closing = True
            while self.running and time.monotonic() < deadline:
                self.idle.wait(deadline - time.monotonic())
            answered = not self.running
            images = list(self.images.values())
        for image in images:
            image.remove()
        return answered

    def new_folder(self):
        folder = os.path.join(self.folder, secrets.token_hex(16))
        os.mkdir(folder)
        return folder

    def add_image(self, path, name, folder):
        """Decodes the image file at path (PNG, or JPEG, TIFF, WebP, BMP through Pillow) into a new image kept
        in folder, with its kind, and for a 16-bit PNG its samples at full depth too. Raises RequestError."""
        self.check_open()
        try:
            samples = read_image(path, lambda width, height: check_pixels(width, height, self.max_pixels))
            kind, bit_depth = file_kind(path)
            full_depth = read_png(path, depth=16) if bit_depth == 16 else None
        except ImageError as error:
            if str(error) == NOT_READ:
                raise RequestError(415, NOT_AN_IMAGE)
            raise RequestError(422, f"this image cannot be decoded: {error}")
        except OSError:
            if is_png(path):
                raise RequestError(422, "this PNG cannot be decoded: it is damaged, truncated or hostile")
            raise
        except MemoryError:
            raise RequestError(507, "there is not enough memory to decode this image")
        check_pixels(samples.shape[1], samples.shape[0], self.max_pixels)
        image = Image(folder, name, samples, kind, full_depth)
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
        """Stores a request body (a checks.Body) of the given length as an image file and decodes it.
        Raises RequestError, which tells how much of the body is left unread."""
        folder = self.new_folder()
        path = os.path.join(folder, "upload")
        received = 0
        try:
            if length > self.max_bytes:
                raise RequestError(
                    413,
                    f"the file has {length} bytes; this server takes at most {self.max_bytes} " f"(--max-bytes)",
                )
            with open(path, "wb") as file:
                head = receive_exactly(stream, min(length, 24))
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
        check_client_id(client_id)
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
