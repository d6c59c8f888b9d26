"""The explorer's sessions: the images it holds (the start image and the pages' uploads, each decoded once),
the pages that send requests, and the limits and temporary folder they share."""

import collections
import contextlib
import os
import secrets
import shutil
import threading
import time

from .._images import HEADER_BYTES, NOT_READ, ImageError, decode_image, is_png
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
from .results import Image

UPLOADS_KEPT = 16  # uploads of clients that went away are dropped oldest first beyond this
CLIENTS_KEPT = 256
CHUNK = 1 << 20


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
        """Decodes the image file at path (PNG, or another format of _images.FORMATS through Pillow) once into a
        new image kept in folder, with its kind, and for a 16-bit PNG its samples at full depth too. Raises
        RequestError."""
        self.check_open()
        try:
            decoded = decode_image(
                path, lambda width, height: check_pixels(width, height, self.max_pixels), keep_full_depth=True
            )
            kind, _ = file_kind(path, decoded)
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
        samples = decoded.samples
        check_pixels(samples.shape[1], samples.shape[0], self.max_pixels)
        image = Image(folder, name, samples, kind, decoded.full_depth)
        store(image.write, "input.raw", samples.tobytes())
        with self.lock:
            self.images[image.id] = image
        return image

    def load_start(self, path):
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
                head = receive_exactly(stream, min(length, HEADER_BYTES))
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
