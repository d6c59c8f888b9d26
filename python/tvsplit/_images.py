"""Images for the batch runner and the explorer: PNG files as the tool reads them, JPEG, TIFF, WebP and BMP
files through Pillow, as 8-bit arrays of rows x columns x C.

A file that starts with the PNG signature is read by read_png whatever its name, so that its samples are
those the tool splits. Other files are decoded by Pillow: grey (with or without alpha) and bilevel images
become one grey channel, 16-bit grey keeps the high 8 bits of each sample as read_png does, and every other
kind (RGB, RGBA, palette, CMYK...) becomes RGB. The EXIF orientation is applied, as image viewers show it.
"""
import contextlib
import warnings

import numpy as np

from . import read_png

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
SUFFIXES = (".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".bmp")
PILLOW_FORMATS = ("JPEG", "TIFF", "WEBP", "BMP")  # no other decoder of Pillow's sees the files
NOT_READ = "not an image that can be read (PNG, JPEG, TIFF, WebP or BMP)"
GREY_MODES = {"1", "L", "LA", "La", "F"}
WIDE_GREY_MODES = {"I", "I;16", "I;16L", "I;16B", "I;16N"}

# Pillow warns on standard error about damaged metadata; a file either decodes or gets its one message.
warnings.filterwarnings("ignore", module=r"PIL\.")


class ImageError(ValueError):
    """A file that is no image these readers decode, or a damaged one."""


def image_name(name):
    """The name without its image suffix (any case), or None when the name has none of SUFFIXES."""
    lowered = name.lower()
    for suffix in SUFFIXES:
        if lowered.endswith(suffix):
            return name[: -len(suffix)]
    return None


def is_png(path):
    with open(path, "rb") as file:
        return file.read(len(PNG_SIGNATURE)) == PNG_SIGNATURE


def read_image(path, check_size=None):
    """The samples of an image file as uint8 rows x columns x C (C = 1, 2, 3 or 4 for a PNG; 1 or 3 for the
    other formats). check_size(width, height), when given, is called before Pillow decodes the pixels and
    may raise to refuse them. Raises OSError when the file cannot be read, ImageError when it is no image
    that can be decoded, MemoryError when it does not fit in memory."""
    if is_png(path):
        return read_png(path)
    return read_with_pillow(path, check_size)


def read_with_pillow(path, check_size=None):
    from PIL import Image, ImageOps

    with decoding():
        image = Image.open(path, formats=PILLOW_FORMATS)
    with image:
        if check_size is not None:
            check_size(*image.size)
        with decoding():
            return pillow_samples(ImageOps.exif_transpose(image))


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
