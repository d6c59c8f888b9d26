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

# Each page keeps the image it uploaded last, for as long as it is alive: it sends a request at least every
# KEEP_ALIVE_SECONDS / 5 (explorer.js), and a page silent for longer than KEEP_ALIVE_SECONDS is gone, its image
# dropped. Uploads of programs that name no client share one quota, dropped oldest first beyond it.
KEEP_ALIVE_SECONDS = 300
ANONYMOUS_UPLOADS_KEPT = 16
CLIENTS_KEPT = 256  # pages served at once; a new one beyond them is refused, no live page loses anything
HELD_BYTES = 4 << 30  # decoded samples held for all images; an upload beyond it is refused
WORK_AT_ONCE = 4  # decodes and splits at once: each uses every processor already, more only add memory
DROPPED_NOTED = 1024  # ids of images dropped with their page, remembered to tell the page why
CHUNK = 1 << 20
AWAY = (
    f"this image was dropped from the server: its page sent nothing for more than "
    f"{KEEP_ALIVE_SECONDS // 60} minutes; load it again"
)


class Client:
    """One page: its requests are served one after another, and a request older than the newest one it has
    sent is dropped before its split starts."""

    def __init__(self, client_id, seen):
        self.id = client_id
        self.newest = 0
        self.lock = threading.Lock()
        self.upload = None  # the image this page uploaded last: its quota
        self.seen = seen  # when it last sent a request (Explorer.clock)

    def superseded(self, seq):
        return seq < self.newest


class Explorer:
    """The state the request handlers share: images, clients, limits and the temporary folder."""

    def __init__(self, folder, max_pixels, max_bytes, held_bytes=HELD_BYTES, clock=time.monotonic):
        self.folder = folder
        self.max_pixels = max_pixels
        self.max_bytes = max_bytes
        self.held_bytes = held_bytes
        self.clock = clock
        self.lock = threading.Lock()
        self.images = {}
        self.anonymous = collections.OrderedDict()  # ids of uploads that name no client, oldest first
        self.clients = collections.OrderedDict()  # client id -> Client, least recently seen first
        self.dropped_away = collections.OrderedDict()  # ids of images dropped with their page
        self.start = None
        self.closing = False
        self.running = 0  # requests being answered
        self.working = 0  # decodes and splits under way
        self.idle = threading.Condition(self.lock)

    @contextlib.contextmanager
    def work(self):
        """Holds one of WORK_AT_ONCE places for a decode or a split, waiting for one while they are all taken;
        RequestError once the server is stopping."""
        with self.lock:
            while self.working >= WORK_AT_ONCE and not self.closing:
                self.idle.wait()
            if self.closing:
                raise RequestError(503, "the server is stopping")
            self.working += 1
        try:
            yield
        finally:
            with self.lock:
                self.working -= 1
                self.idle.notify_all()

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
            self.idle.notify_all()  # work waiting for a place gives up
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
        try:
            with self.work():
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
        image = Image(folder, name, samples, kind, decoded.full_depth, self.work)
        store(image.write, "input.raw", samples.tobytes())
        with self.lock:
            if self.held() + image.nbytes > self.held_bytes and self.images:
                raise RequestError(
                    507,
                    f"the server holds as many images as it may ({self.held_bytes >> 20} MiB of samples, "
                    f"for {len(self.clients)} pages); try again once a page has closed",
                )
            self.images[image.id] = image
        return image

    def held(self):
        """Bytes of samples held for all images; called with self.lock held."""
        return sum(image.nbytes for image in self.images.values())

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
        """Keeps a page's new upload in place of its previous one; an upload that names no client joins the
        shared quota of ANONYMOUS_UPLOADS_KEPT, the oldest dropped beyond it."""
        with self.lock:
            if client is not None:
                dropped = [client.upload]
                client.upload = image.id
                client.seen = self.clock()  # seen now, and held again if a long upload outlived its keep-alive
                self.clients.pop(client.id, None)
                self.clients[client.id] = client
            else:
                self.anonymous[image.id] = True
                dropped = []
                while len(self.anonymous) > ANONYMOUS_UPLOADS_KEPT:
                    dropped.append(self.anonymous.popitem(last=False)[0])
            dropped = self.pop_images(dropped)
        for old in dropped:  # outside the lock: a removal waits for the image's writes under way
            old.remove()

    def pop_images(self, image_ids):
        """The images of those ids (None for none), taken out of the table; called with self.lock held."""
        return [self.images.pop(image_id) for image_id in image_ids if image_id in self.images]

    def image(self, image_id):
        with self.lock:
            image = self.images.get(image_id)
            if image is not None and image_id in self.anonymous:
                self.anonymous.move_to_end(image_id)
            away = image_id in self.dropped_away
        if image is None:
            raise RequestError(410, AWAY if away else "this image is no longer on the server; load it again")
        return image

    def client(self, client_id):
        """The page of that id, seen now; pages silent for longer than KEEP_ALIVE_SECONDS are dropped with
        their images first. RequestError for a new page beyond CLIENTS_KEPT."""
        if client_id is None:
            return None
        check_client_id(client_id)
        now = self.clock()
        with self.lock:
            gone = self.drop_gone_clients(now)
            client = self.clients.pop(client_id, None)
            if client is None and len(self.clients) >= CLIENTS_KEPT:
                refused = True
            else:
                refused = False
                client = client or Client(client_id, now)
                client.seen = now
                self.clients[client_id] = client
        for image in gone:
            image.remove()
        if refused:
            raise RequestError(503, f"the server serves {CLIENTS_KEPT} pages at once; close one and reload")
        return client

    def drop_gone_clients(self, now):
        """Forgets the pages silent for longer than KEEP_ALIVE_SECONDS and returns their images, taken out
        of the table; called with self.lock held."""
        gone = []
        while self.clients:
            client = next(iter(self.clients.values()))
            if now - client.seen <= KEEP_ALIVE_SECONDS:
                break
            self.clients.popitem(last=False)
            if client.upload is not None:
                gone.append(client.upload)
        for image_id in gone:
            self.dropped_away[image_id] = True
        while len(self.dropped_away) > DROPPED_NOTED:
            self.dropped_away.popitem(last=False)
        return self.pop_images(gone)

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
