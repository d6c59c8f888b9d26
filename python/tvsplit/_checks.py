"""The checks and conversions behind the package's functions: each argument checked (TypeError or ValueError
naming it), samples mapped onto the split's 0..255 scale and back, planes seen as images, paths and failed
file operations turned into exceptions."""
from __future__ import annotations

import errno
import math
import numbers
import os
import sys
import warnings
from typing import Any, NoReturn, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
FloatImage = NDArray[np.float32]

# Sample types the compiled module reads as they are; any other real type is converted to float32 first.
READ_AS_IS = frozenset(np.dtype(t) for t in (np.uint8, np.uint16, np.float32, np.float64))
# The sample types write_png takes: uint16 for 16-bit files, the others for 8-bit ones.
WRITE_TYPES = tuple(np.dtype(t) for t in (np.uint8, np.uint16, np.float32, np.float64, np.bool_))
# The stored sample types split can return, as the tool's 8-bit and 16-bit files hold them.
STORED_TYPES = (np.dtype(np.uint8), np.dtype(np.uint16))
INT_MAX = 2**31 - 1
# libpng's default limit, which io_png keeps for writing as for reading.
PNG_MAX_SIDE = 1_000_000
# The scale the split works on, and the range of samples taken as they are.
FULL_SCALE = np.float32(255)


def refuse_masked(array: Any, what: str) -> None:
    if isinstance(array, np.ma.MaskedArray):
        raise TypeError(
            f"{what} is a masked array, whose mask would be ignored: pass {what}.filled(value) (or "
            f"np.ma.getdata({what})) to say what the masked samples are"
        )


def is_dask_array(value: Any) -> bool:
    """Whether value is a dask array; dask.array is then imported already, so nothing is imported here."""
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(value, module.Array)


def real_array(array: ArrayLike, what: str) -> NDArray[Any]:
    """array as a numpy array (a dask array stays one, unread) of samples the compiled module reads."""
    samples: Any = array
    if is_dask_array(array):
        refuse_masked(getattr(array, "_meta", None), what)  # the type of its chunks
    else:
        refuse_masked(array, what)
        samples = np.asarray(array)
    if samples.dtype.kind not in "buif":
        raise TypeError(f"{what} must hold real numbers or truth values, not {samples.dtype}")
    if samples.dtype not in READ_AS_IS and samples.dtype != np.bool_:  # bool is kept for its range
        samples = samples.astype(np.float32)
    return samples


def check_sides(array: NDArray[Any], what: str, limit: int) -> None:
    rows, columns = array.shape[:2]
    if rows == 0 or columns == 0:
        raise ValueError(f"{what} is empty: shape {array.shape}")
    if rows > limit or columns > limit:
        raise ValueError(f"{what} has more than {limit} pixels per side: shape {array.shape}")


def checked_image(image: ArrayLike) -> NDArray[Any]:
    array = real_array(image, "image")
    if array.ndim not in (2, 3) or (array.ndim == 3 and not 1 <= array.shape[2] <= 4):
        raise ValueError(
            f"image must be rows x columns or rows x columns x channels with 1 to 4 channels, "
            f"not shape {array.shape}"
        )
    check_sides(array, "image", INT_MAX)
    return array


def float32_parameter(value: Any, name: str, minimum: Optional[float] = None, positive: bool = False) -> float:
    """value as the float32 the solver gets; ValueError unless finite (and >= minimum, or > 0) in single
    precision."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    try:
        double = float(value)
    except OverflowError:  # an integer or fraction beyond any double
        double = math.inf
    with np.errstate(over="ignore"):
        single = float(np.float32(double))
    if minimum is not None:
        bound, fits = f"a finite number >= {minimum}", single >= minimum
    elif positive:
        bound, fits = "a finite number > 0", single > 0
    else:
        bound, fits = "a finite number", True
    if not math.isfinite(single) or not fits:
        shown = repr(value) if len(repr(value)) <= 40 else f"{repr(value)[:30]}... ({type(value).__name__})"
        raise ValueError(f"{name} must be {bound} in single precision, not {shown}")
    return single


def whole_count(value: Any, name: str, minimum: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    whole = int(value)
    if not minimum <= whole <= INT_MAX:
        raise ValueError(f"{name} must be between {minimum} and {INT_MAX}, not {value!r}")
    return whole


def thread_count(threads: Optional[int]) -> int:
    return 0 if threads is None else whole_count(threads, "threads", 1)


def sample_range(array: NDArray[Any], data_range: Optional[float], function: str, stacklevel: int = 3) -> float:
    """The range of the caller's samples: data_range checked, or the default of the array's dtype. A float
    array that lies in 0..1 with no range given is taken on the 0..255 scale with a warning, from the
    caller's line (stacklevel frames up from the warning; 3 for a public function calling this)."""
    if data_range is not None:
        return float32_parameter(data_range, "data_range", positive=True)
    if array.dtype == np.uint16:
        return 65535.0
    if array.dtype == np.bool_:
        return 1.0
    if array.dtype.kind == "f" and _lies_in_unit_range(array):
        warnings.warn(
            f"tvsplit.{function}: every sample of this {array.dtype} array lies in 0..1, and it is taken on "
            f"the 0..255 scale, as data_range=255: pass data_range=1 if 1 is white (as for scikit-image's "
            f"img_as_float), or data_range=255 to keep this scale without the warning",
            UserWarning,
            stacklevel=stacklevel,
        )
    return 255.0


def _lies_in_unit_range(array: NDArray[Any]) -> bool:
    if is_dask_array(array):
        import dask  # imported already with dask.array

        low, high = dask.compute(array.min(), array.max())  # one read of the samples for both
        return bool(low >= 0 and high <= 1)
    return bool(np.min(array) >= 0 and np.max(array) <= 1)


def to_full_scale(array: NDArray[Any], sample_range: float) -> NDArray[Any]:
    """The samples on the split's 0..255 scale: fl(fl(x * 255) / range) in float32, x the sample as a float32
    (exact for bool, uint8 and uint16). A range of 255 passes the array on untouched."""
    if sample_range == 255:
        return array if array.dtype in READ_AS_IS else array.astype(np.float32)
    samples = array.astype(np.float32)
    np.multiply(samples, FULL_SCALE, out=samples)
    np.divide(samples, np.float32(sample_range), out=samples)
    return samples


def from_full_scale(result: FloatImage, sample_range: float) -> FloatImage:
    """A result back on the caller's range, in place: fl(fl(r * range) / 255) in float32."""
    if sample_range != 255:
        np.multiply(result, np.float32(sample_range), out=result)
        np.divide(result, FULL_SCALE, out=result)
    return result


def image_view(planes: NDArray[Any], keep_channel_axis: bool) -> NDArray[Any]:
    """A (channels, rows, columns) array seen as rows x columns x channels, or rows x columns for one."""
    if planes.shape[0] == 1 and not keep_channel_axis:
        view: NDArray[Any] = planes[0]
    else:
        view = np.moveaxis(planes, 0, -1)
    return view


def encoded_path(path: PathLike) -> bytes:
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("path contains a null byte")
    return encoded


def raise_for_file(error: int, path: PathLike, failure: str) -> NoReturn:
    """The exception for a failed read or write of path: errno's when it was set, else failure."""
    shown = os.fspath(path)
    if error == errno.ENOMEM:
        raise MemoryError(f"not enough memory for {shown!r}")
    if error:
        raise OSError(error, os.strerror(error), shown)
    raise OSError(f"{failure}: {shown!r}")


def stored_dtype(dtype: Any) -> Optional[np.dtype]:
    """split's dtype: None (float results) or the stored samples' type, uint8 or uint16."""
    if dtype is None:
        return None
    try:
        kind = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be numpy.uint8, numpy.uint16 or None, not {dtype!r}") from None
    if kind not in STORED_TYPES:
        raise ValueError(f"dtype must be numpy.uint8, numpy.uint16 or None, not {kind}")
    return kind


def image_to_write(array: ArrayLike) -> NDArray[Any]:
    """The array write_png stores, in native byte order; TypeError or ValueError for one it cannot store (a
    masked array is refused before)."""
    image = np.asarray(array)
    if image.dtype.kind in "fu" and image.dtype.itemsize in (2, 4, 8) and not image.dtype.isnative:
        image = image.astype(image.dtype.newbyteorder("="))
    if image.dtype not in WRITE_TYPES:
        raise TypeError(f"write_png takes uint8, uint16, float32, float64 or bool samples, not {image.dtype}")
    if image.ndim not in (2, 3) or (image.ndim == 3 and not 1 <= image.shape[2] <= 4):
        raise ValueError(
            f"write_png takes rows x columns or rows x columns x channels with 1 to 4 channels, "
            f"not shape {image.shape}"
        )
    check_sides(image, "array", PNG_MAX_SIDE)
    return image


def samples_to_write(image: NDArray[Any], sample_range: float) -> NDArray[Any]:
    """An image of range sample_range as the samples io_png writes: uint16 ones for a 16-bit file (a uint16
    image), else uint8 ones or float32 ones on 0..255, which io_png rounds halves up. An image of its dtype's
    default range passes unchanged (a float64 one is rounded here, from its own value)."""
    top = 65535 if image.dtype == np.uint16 else 255
    if image.dtype.kind == "f":
        if image.dtype == np.float32 and sample_range == 255:
            return image
        return _rounded_at_split_halves(image, sample_range)
    if sample_range == top:
        return image
    if image.dtype == np.bool_ and sample_range == 1:
        return np.multiply(image, np.uint8(255), dtype=np.uint8)
    # Whole numbers: v * top / range rounded halves up, exact in double precision (v * top is exact, and the
    # quotient lies far enough from any half it is not).
    scaled = np.multiply(image, float(top), dtype=np.float64)
    np.divide(scaled, float(sample_range), out=scaled)
    np.floor(scaled + 0.5, out=scaled)
    return np.clip(scaled, 0, top).astype(np.uint16 if top == 65535 else np.uint8)


def _rounded_at_split_halves(image: NDArray[Any], sample_range: float) -> NDArray[np.uint8]:
    """Float samples of a range as 8-bit ones: the number of halves h = 0.5, 1.5, ..., 254.5 whose value on that
    range, mapped as split maps its results (from_full_scale), is at most the sample (NaN gives 0). A result r of
    split is thus stored as r itself would be on the 0..255 scale, rounded halves up: exactly so for a half and
    for any r apart from the few floats next to a half that the mapping merges with it."""
    halves = np.arange(1, 256, dtype=np.float32) - np.float32(0.5)
    bounds = from_full_scale(halves, sample_range)
    stored = np.empty(image.shape, dtype=np.uint8)
    rows = max(1, (1 << 20) // max(1, image[0].size))  # a bounded index array at a time
    for start in range(0, image.shape[0], rows):
        part = image[start : start + rows]
        counts = np.searchsorted(bounds, part, side="right")
        counts[np.isnan(part)] = 0
        stored[start : start + rows] = counts
    return stored
