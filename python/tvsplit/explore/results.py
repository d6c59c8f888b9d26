"""The results of one image the explorer holds: each λ's split computed once however many requests ask for it,
kept in the image's folder (least recently used dropped beyond a budget), and its PNG downloads encoded when
first asked for.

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

from .. import _core, split, write_png
from .._sixteen_bit import split_scale, stored
from .checks import RequestError, store

RESULTS_KEPT = 32  # per image: enough for going back and forth along the slider and the strip
RESULT_BYTES_KEPT = 1 << 30  # per image, of raw samples; the newest result is kept whatever its size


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

    def __init__(self, folder, name, samples, kind="", full_depth=None, work=contextlib.nullcontext):
        self.id = os.path.basename(folder)
        self.folder = folder
        self.name = name
        self.samples = samples
        self.kind = kind  # as kinds.file_kind names it
        self.full_depth = full_depth
        self.nbytes = samples.nbytes + (0 if full_depth is None else full_depth.nbytes)
        self.work = work  # holds a place for a split while it runs (Explorer.work)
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
        with self.work():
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
            with self.work():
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
