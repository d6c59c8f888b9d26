"""Images for the batch runner and the explorer: PNG files as the tool reads them, and the other formats of
FORMATS through Pillow, as 8-bit arrays of rows x columns x C.

FORMATS is the one table of the formats the package reads: their names, Pillow's names, their file name
suffixes and media types; every list of formats, suffixes or file types in messages, help texts and the
explorer's page comes from it.

A file that starts with the PNG signature is read by read_png whatever its name, so that its samples are
those the tool splits. Other files are decoded by Pillow: grey (with or without alpha) and bilevel images
become one grey channel, 16-bit grey keeps the high 8 bits of each sample as read_png does, and every other
kind (RGB, RGBA, palette, CMYK...) becomes RGB. The EXIF orientation is applied, as image viewers show it.
"""
import contextlib
import warnings
from typing import NamedTuple, Optional, Tuple

import numpy as np

from . import _core, read_png


class Format(NamedTuple):
    name: str  # as messages name it
    pillow: Optional[str]  # Pillow's name of the format; None for PNG, which read_png reads
    suffixes: Tuple[str, ...]  # file name suffixes, lower case
    media_type: str


FORMATS = (
    Format("PNG", None, (".png",), "image/png"),
    Format("JPEG", "JPEG", (".jpg", ".jpeg"), "image/jpeg"),
    Format("TIFF", "TIFF", (".tif", ".tiff"), "image/tiff"),
    Format("WebP", "WEBP", (".webp",), "image/webp"),
    Format("BMP", "BMP", (".bmp",), "image/bmp"),
)
SUFFIXES = tuple(suffix for entry in FORMATS for suffix in entry.suffixes)
PILLOW_FORMATS = tuple(
    entry.pillow for entry in FORMATS if entry.pillow
)  # no other decoder of Pillow's sees the files
PILLOW_NAMES = {entry.pillow: entry.name for entry in FORMATS if entry.pillow}
# The file types a browser's file picker offers: media types, then suffixes.
ACCEPT = ",".join([entry.media_type for entry in FORMATS] + list(SUFFIXES))


def format_names(last="or"):
    """'PNG, JPEG, TIFF, WebP or BMP' (last=None: commas only)."""
    names = [entry.name for entry in FORMATS]
    if last is None:
        return ", ".join(names)
    return f"{', '.join(names[:-1])} {last} {names[-1]}"


NOT_READ = f"not an image that can be read ({format_names()})"
GREY_MODES = {"1", "L", "LA", "La", "F"}
WIDE_GREY_MODES = {"I", "I;16", "I;16L", "I;16B", "I;16N"}

# Pillow warns on standard error about damaged metadata; a file either decodes or gets its one message.
warnings.filterwarnings("ignore", module=r"PIL\.")


class ImageError(ValueError):
    """A file that is no image these readers decode, or a damaged one."""


class PngHeader(NamedTuple):
    """A PNG's signature and header chunk as io_png reads them from a file's first bytes. status is "ok",
    "not-png" (no PNG signature), "short" (too few bytes), "no-ihdr" (another first chunk) or "invalid" (an
    IHDR that PNG does not allow); the fields are 0 unless it is "ok" or "invalid"."""

    status: str
    width: int
    height: int
    bit_depth: int
    colour_type: int
    interlace: int
    is_png: bool  # the bytes start with the whole PNG signature

    @property
    def has_ihdr(self):
        """Whether the header chunk is there, its values allowed or not."""
        return self.status in ("ok", "invalid")


HEADER_BYTES = _core.png_header_bytes


def png_header(head):
    """The PngHeader of the first bytes of a file (HEADER_BYTES of them are enough)."""
    status, *fields = _core.png_header(bytes(head))
    return PngHeader(status, *fields, status != "not-png" and len(head) >= _core.png_signature_bytes)


def read_header(file):
    """The PngHeader of an open file, read from its start; the file is left just after those bytes."""
    return png_header(file.read(HEADER_BYTES))


def is_png(path):
    with open(path, "rb") as file:
        return read_header(file).is_png


class Decoded(NamedTuple):
    """An image file decoded once: samples as uint8 rows x columns x C; for a PNG its header and, when asked
    for and the file is 16-bit, its samples at full depth (uint16); for another format Pillow's name of it and
    the mode it decoded."""

    samples: np.ndarray
    header: Optional[PngHeader] = None
    full_depth: Optional[np.ndarray] = None
    pillow_format: Optional[str] = None
    pillow_mode: Optional[str] = None


def read_image(path, check_size=None):
    """The samples of an image file as uint8 rows x columns x C (C = 1, 2, 3 or 4 for a PNG; 1 or 3 for the
    other formats). check_size(width, height), when given, is called before the pixels are decoded and may
    raise to refuse them. Raises OSError when the file cannot be read, ImageError when it is no image that can
    be decoded, MemoryError when it does not fit in memory."""
    return decode_image(path, check_size).samples


def decode_image(path, check_size=None, keep_full_depth=False):
    """read_image's samples as a Decoded, with what else the decoding told; with keep_full_depth a 16-bit PNG
    is decoded at full depth, its 8-bit samples then cut from those (the high byte, as read_png cuts them)."""
    with open(path, "rb") as file:
        header = read_header(file)
    if not header.is_png:
        return read_with_pillow(path, check_size)
    if check_size is not None and header.has_ihdr:
        check_size(header.width, header.height)
    if keep_full_depth and header.bit_depth == 16:
        full_depth = read_png(path, depth=16)
        return Decoded((full_depth >> 8).astype(np.uint8), header, full_depth)
    return Decoded(read_png(path), header)


def read_with_pillow(path, check_size=None):
    from PIL import Image, ImageOps

    with decoding():
        image = Image.open(path, formats=PILLOW_FORMATS)
    with image:
        pillow_format, mode = image.format, image.mode  # as opened: decoding may change the mode
        if check_size is not None:
            check_size(*image.size)
        with decoding():
            samples = pillow_samples(ImageOps.exif_transpose(image))
        return Decoded(samples, pillow_format=pillow_format, pillow_mode=mode)


@contextlib.contextmanager
def decoding():
    """Pillow's errors as ImageError, but for those of the system (a file that cannot be opened) and
    MemoryError."""
    from PIL import UnidentifiedImageError

    try:
        yield
    except MemoryError:
        raise
    except UnidentifiedImageError:
        raise ImageError(NOT_READ)
    except OSError as error:
        if error.errno is not None:
            raise
        raise ImageError(f"a damaged image: {error}")
    except Exception as error:  # Pillow's decoders raise all sorts for hostile data
        raise ImageError(f"a damaged image: {error}")


def pillow_samples(image):
    """A decoded Pillow image as uint8 rows x columns x 1 (grey) or x 3 (RGB)."""
    if image.mode in WIDE_GREY_MODES:
        wide = np.asarray(image).astype(np.int64)
        return (np.clip(wide, 0, 65535) >> 8).astype(np.uint8)[..., np.newaxis]
    if image.mode in GREY_MODES:
        return np.asarray(image.convert("L"))[..., np.newaxis].copy()
    return np.asarray(image.convert("RGB")).copy()


def image_name(name):
    """The name without its image suffix (any case), or None when the name has none of SUFFIXES."""
    lowered = name.lower()
    for suffix in SUFFIXES:
        if lowered.endswith(suffix):
            return name[: -len(suffix)]
    return None
