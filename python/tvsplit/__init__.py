"""Split images into a TV-L1 cartoon and a texture, on numpy arrays.

The cartoon of a channel is an approximate minimiser of the TV-L1 energy (its total variation plus λ times its
L1 distance to the channel); the texture is the input minus the cartoon, shifted by 20 and scaled by 6.375 into
0..255. Samples are on the 0..255 scale throughout, never normalised. Images are numpy arrays in
(rows, columns[, channels]) order.

    split(image, lam)          the cartoon and the texture of an image, as the tvsplit tool computes them
    cartoon(plane, lam)        the solver on one plane, with every parameter open
    read_png(path)             a PNG file as a uint8 array
    write_png(path, array)     a uint8 or float32 array as an 8-bit PNG file

Every function releases the GIL while it works, and the results do not depend on the number of threads.
Image results are rows x columns x C views of planar memory, one channel after the other, the layout the
solver and the PNG module work in (np.ascontiguousarray makes an interleaved copy); any layout is accepted.
"""

import errno
import math
import numbers
import os
import sys

import numpy as np

from . import _core

__all__ = ["split", "cartoon", "read_png", "write_png", "__version__"]

__version__ = _core.__version__

# Sample types the compiled module reads as they are; any other real type is converted to float32 first.
_READ_AS_IS = frozenset(np.dtype(t) for t in (np.uint8, np.uint16, np.float32, np.float64))
_INT_MAX = 2**31 - 1
# libpng's default limit, which io_png keeps for writing as for reading.
_PNG_MAX_SIDE = 1_000_000


def _real_array(array, what):
    array = np.asarray(array)
    if array.dtype.kind not in "uif":
        raise TypeError(f"{what} must hold real numbers, not {array.dtype}")
    if array.dtype not in _READ_AS_IS:
        array = array.astype(np.float32)
    return array


def _check_sides(array, what, limit):
    rows, columns = array.shape[:2]
    if rows == 0 or columns == 0:
        raise ValueError(f"{what} is empty: shape {array.shape}")
    if rows > limit or columns > limit:
        raise ValueError(f"{what} has more than {limit} pixels per side: shape {array.shape}")


def _image(image):
    array = _real_array(image, "image")
    if array.ndim not in (2, 3) or (array.ndim == 3 and not 1 <= array.shape[2] <= 4):
        raise ValueError(
            f"image must be rows x columns or rows x columns x channels with 1 to 4 channels, "
            f"not shape {array.shape}"
        )
    _check_sides(array, "image", _INT_MAX)
    return array


def _float32_parameter(value, name, minimum=None):
    """value as the float32 the solver gets; ValueError unless finite (and >= minimum) as a float32."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    with np.errstate(over="ignore"):
        single = np.float32(value)
    if not math.isfinite(single) or (minimum is not None and single < minimum):
        bound = "a finite number" if minimum is None else f"a finite number >= {minimum}"
        raise ValueError(f"{name} must be {bound} in single precision, not {value!r}")
    return float(single)


def _count(value, name, minimum):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if not minimum <= value <= _INT_MAX:
        raise ValueError(f"{name} must be between {minimum} and {_INT_MAX}, not {value!r}")
    return int(value)


def _threads(threads):
    return 0 if threads is None else _count(threads, "threads", 1)


def _image_view(planes, keep_channel_axis):
    """A (channels, rows, columns) array seen as rows x columns x channels, or rows x columns for one."""
    if planes.shape[0] == 1 and not keep_channel_axis:
        return planes[0]
    return np.moveaxis(planes, 0, -1)


def _path(path):
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("path contains a null byte")
    return encoded


def _raise_for_file(error, path, failure):
    """The exception for a failed read or write of path: errno's when it was set, else failure."""
    shown = os.fspath(path)
    if error == errno.ENOMEM:
        raise MemoryError(f"not enough memory for {shown!r}")
    if error:
        raise OSError(error, os.strerror(error), shown)
    raise OSError(f"{failure}: {shown!r}")


def split(image, lam, *, iterations=1000, threads=None, return_iterations=False):
    """Split an image into its cartoon and its texture, as the tvsplit tool does.

    image: a rows x columns array (grey) or rows x columns x C with C = 1 (grey), 2 (grey, alpha),
        3 (red, green, blue) or 4 (red, green, blue, alpha), of any real dtype, taken as values on the
        0..255 scale (uint16 values are not rescaled). Any strides or memory order. Alpha is ignored.
    lam: λ, the weight of the data term, a finite number >= 0 (0.3 to 1 suits most images; larger keeps
        more of the input in the cartoon).
    iterations: the most primal-dual iterations per channel; the energy test every 10th iteration usually
        ends the run sooner.
    threads: worker threads, at most one per processor; None for one per processor. Results are the same,
        bit for bit, for every value.
    return_iterations: also return the iterations the solver ran for each processed channel.

    Returns (cartoon, texture), or (cartoon, texture, iterations) with a list of ints: float32 arrays of
    rows x columns for grey input (2-D, or 1 or 2 channels) and rows x columns x 3 for colour input (3 or 4
    channels), the latter with its channels one after the other in memory. The cartoon is the solver's
    result (τ = σ = 0.35, θ = 1), the texture ((input + 20) - cartoon) * 6.375 clamped to 0..255, before any
    rounding: write_png turns each into the bytes the tool writes.

    Raises TypeError for a dtype or argument of the wrong kind, ValueError for a shape, channel count, λ,
    iteration or thread count out of range, MemoryError when the image does not fit in memory.
    """
    array = _image(image)
    lam = _float32_parameter(lam, "lam", minimum=0.0)
    iterations = _count(iterations, "iterations", 0)
    cartoon_planes, texture_planes, ran = _core.split(array, lam, iterations, _threads(threads))
    cartoon_image = _image_view(cartoon_planes, keep_channel_axis=False)
    texture = _image_view(texture_planes, keep_channel_axis=False)
    if return_iterations:
        return cartoon_image, texture, ran
    return cartoon_image, texture


def cartoon(plane, lam, *, iterations=1000, tau=0.35, sigma=0.35, theta=1.0, threads=None):
    """The TV-L1 cartoon of one plane: an approximate minimiser u of
    sum |grad u| + λ * sum |u - plane| by a primal-dual iteration.

    plane: a 2-D array of any real dtype, samples on the 0..255 scale, any strides or memory order.
    lam: λ, the weight of the data term, a finite number >= 0.
    iterations: the most iterations to run (0 returns the plane as float32); every 10th iteration the mean
        energy is compared with the previous test's and the run stops once they differ by less than 0.001.
    tau, sigma: the primal and dual step sizes; theta: the over-relaxation. Finite numbers, taken in single
        precision (0.35, 0.35 and 1 are the tool's).
    threads: worker threads, at most one per processor; None for one per processor. Results are the same,
        bit for bit, for every value.

    Returns a float32 array of the plane's shape. Raises TypeError, ValueError or MemoryError as split does.
    """
    array = _real_array(plane, "plane")
    if array.ndim != 2:
        raise ValueError(f"plane must be a 2-D array, not shape {array.shape}")
    _check_sides(array, "plane", _INT_MAX)
    lam = _float32_parameter(lam, "lam", minimum=0.0)
    tau = _float32_parameter(tau, "tau")
    sigma = _float32_parameter(sigma, "sigma")
    theta = _float32_parameter(theta, "theta")
    iterations = _count(iterations, "iterations", 0)
    return _core.cartoon(array, iterations, tau, sigma, lam, theta, _threads(threads))[0]


def read_png(path, *, depth=8):
    """Read a PNG file into an array of rows x columns x C holding the colours it shows, as the tvsplit tool
    reads it.

    depth: 8 (the default) for a uint8 array on 0..255, 16 for a uint16 array on 0..65535, whatever the
        file's own bit depth. At 8, 16-bit samples are cut to their high byte; at 16 they are kept whole, and
        8-bit samples come times 257 (255 gives 65535), so v / 257 is the value on the 0..255 scale.
    path: a str, bytes or os.PathLike; "-" reads the process's standard input.

    C follows the file: 1 grey, 2 grey and alpha, 3 red, green, blue, 4 with alpha. A palette image gives its
    entries' colours (3 channels; 1 when every entry is grey), 1-, 2- and 4-bit grey is stretched to the full
    range (times 255, 85 or 17 at depth 8); a transparency (tRNS) chunk adds no channel, only a real alpha
    channel is kept. The channels lie one after the other in memory, as io_png decodes them.

    Raises ValueError for another depth, OSError naming the file when it cannot be opened or is not a PNG
    image that can be decoded (with errno and its text where the system gave one), MemoryError when the image
    does not fit in memory.
    """
    if isinstance(depth, (bool, np.bool_)) or depth not in (8, 16):
        raise ValueError(f"depth must be 8 or 16, not {depth!r}")
    planes, error = _core.read_png(_path(path), int(depth))
    if planes is None:
        _raise_for_file(error, path, "not a PNG image that can be read")
    return _image_view(planes, keep_channel_axis=True)


def write_png(path, array):
    """Write an array as an Adam7-interlaced PNG file: 16-bit for uint16 samples, 8-bit otherwise.

    array: uint8; uint16, each sample stored as it is in a 16-bit file; or float32 rounded to the nearest
        whole number (halves up) and clamped to 0..255 (NaN gives 0), in an 8-bit file. Rows x columns (grey)
        or rows x columns x C with C = 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA. Any strides or memory order.
        Written from split's cartoon or texture, the file has exactly the bytes the tvsplit tool writes.
    path: a str, bytes or os.PathLike; "-" writes the process's standard output.

    A file is replaced whole or not at all: the PNG goes to a temporary file beside it, renamed over it once
    complete. Standard output, devices and FIFOs are written directly.

    Raises TypeError for another dtype, ValueError for another shape or a side beyond 1000000 pixels,
    OSError naming the file when it cannot be written (a file it would have replaced keeps its old bytes),
    MemoryError when there is no memory to encode it.
    """
    image = np.asarray(array)
    if image.dtype.kind in "fu" and image.dtype.itemsize in (2, 4) and not image.dtype.isnative:
        image = image.astype(image.dtype.newbyteorder("="))
    if image.dtype not in (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32)):
        raise TypeError(f"write_png takes uint8, uint16 or float32 samples, not {image.dtype}")
    if image.ndim not in (2, 3) or (image.ndim == 3 and not 1 <= image.shape[2] <= 4):
        raise ValueError(
            f"write_png takes rows x columns or rows x columns x channels with 1 to 4 channels, "
            f"not shape {image.shape}"
        )
    _check_sides(image, "array", _PNG_MAX_SIDE)
    encoded = _path(path)
    if encoded == b"-":
        # The PNG bytes go through C's standard output: whatever Python printed must come first.
        sys.stdout.flush()
    status, error = _core.write_png(encoded, image)
    if status != 0:
        _raise_for_file(error, path, "could not write the PNG image")
