"""Split images into a TV-L1 cartoon and a texture, on numpy arrays.

The cartoon of a channel is an approximate minimiser of the TV-L1 energy (its total variation plus λ times its
L1 distance to the channel); the texture is the input minus the cartoon, shifted by 20 and scaled by 6.375 into
0..255. The split runs on the 0..255 scale: ``split`` and ``cartoon`` map a caller's samples of another range
(``data_range``: 65535 for uint16, 1 for bool, or any given) onto it and their results back, so that λ means
the same for every range. Images are numpy arrays in (rows, columns[, channels]) order.

    split(image, lam)          the cartoon and the texture of an image, as the tvsplit tool computes them
    cartoon(plane, lam)        the solver on one plane, with every parameter open
    read_png(path)             the colours of a PNG file, as a uint8 (or, with depth=16, uint16) array
    write_png(path, array)     an array of any range as an 8-bit PNG file, a uint16 one as a 16-bit file

read_png gives the colours a file shows, as the tool splits them: a palette's entries (one grey channel when
every entry is grey), 1-, 2- and 4-bit grey stretched to the full range, the file's alpha channel kept (a tRNS
chunk adds none). 16-bit samples are cut to their high byte, or with depth=16 kept whole (8-bit ones then come
times 257); split maps such uint16 samples v onto v / 257, the floats `tvsplit --depth 16` splits, and gives
its results back on 0..65535.

Every function releases the GIL while it works, and the results do not depend on the number of threads.
Image results are rows x columns x C views of planar memory, one channel after the other, the layout the
solver and the PNG module work in (np.ascontiguousarray makes an interleaved copy); any layout is accepted.

Licence: BSD 3-Clause, "Copyright (c) 2026, the tvsplit authors" (the LICENSE file of the distribution).
"""
from __future__ import annotations

import sys
from typing import Any, List, Literal, Optional, Tuple, Union, overload

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

from . import _checks, _core

__all__ = ["split", "cartoon", "read_png", "write_png", "__version__"]

__version__: str = _core.__version__

_Path = _checks.PathLike
_FloatImage = NDArray[np.float32]


@overload
def split(
    image: ArrayLike,
    lam: float,
    *,
    data_range: Optional[float] = ...,
    iterations: int = ...,
    threads: Optional[int] = ...,
    return_iterations: Literal[False] = ...,
    dtype: None = ...,
) -> Tuple[_FloatImage, _FloatImage]:
    ...


@overload
def split(
    image: ArrayLike,
    lam: float,
    *,
    data_range: Optional[float] = ...,
    iterations: int = ...,
    threads: Optional[int] = ...,
    return_iterations: Literal[True],
    dtype: None = ...,
) -> Tuple[_FloatImage, _FloatImage, List[int]]:
    ...


@overload
def split(
    image: ArrayLike,
    lam: float,
    *,
    data_range: Optional[float] = ...,
    iterations: int = ...,
    threads: Optional[int] = ...,
    return_iterations: Literal[False] = ...,
    dtype: DTypeLike,
) -> Tuple[NDArray[Any], NDArray[Any]]:
    ...


@overload
def split(
    image: ArrayLike,
    lam: float,
    *,
    data_range: Optional[float] = ...,
    iterations: int = ...,
    threads: Optional[int] = ...,
    return_iterations: Literal[True],
    dtype: DTypeLike,
) -> Tuple[NDArray[Any], NDArray[Any], List[int]]:
    ...


def split(
    image: ArrayLike,
    lam: float,
    *,
    data_range: Optional[float] = None,
    iterations: int = 1000,
    threads: Optional[int] = None,
    return_iterations: bool = False,
    dtype: Optional[DTypeLike] = None,
) -> Union[Tuple[NDArray[Any], NDArray[Any]], Tuple[NDArray[Any], NDArray[Any], List[int]]]:
    """Split an image into its cartoon and its texture, as the tvsplit tool does.

    Parameters
    ----------
    image : array_like
        Rows x columns (grey) or rows x columns x C with C = 1 (grey), 2 (grey, alpha), 3 (red, green,
        blue) or 4 (red, green, blue, alpha), of any real dtype or bool. Any strides or memory order. Alpha
        is ignored. A masked array is refused: its mask would be lost. A ``dask.array.Array`` is split band by
        band (its row chunks) on the current ``distributed`` client, with the same bits.
    lam : float
        λ, the weight of the data term, a finite number >= 0: details narrower than about 2 / λ pixels go
        to the texture (0.3 to 1 suits most images). λ does not depend on `data_range`: the split runs on
        the 0..255 scale, so a λ means for every range what it means for an 8-bit image.
    data_range : float, optional
        The value of white, the top of the samples' range (as scikit-image's ``data_range``), a finite
        number > 0. By default 255 for uint8, the other integers and floats, 65535 for uint16 and 1 for
        bool. With a range other than 255 the samples are mapped onto 0..255 for the split as
        ``(x * 255) / data_range`` and both results back as ``(r * data_range) / 255``, in float32 with
        one rounding per operation (x the sample as a float32); a range of 255 maps nothing.
    iterations : int, optional
        The most primal-dual iterations per channel; the energy test every 10th iteration usually ends the
        run sooner.
    threads : int, optional
        Worker threads, at most one per processor; None for one per processor. Results are the same, bit for
        bit, for every value.
    return_iterations : bool, optional
        Also return the iterations the solver ran for each processed channel.
    dtype : {None, numpy.uint8, numpy.uint16}, optional
        None (the default) for float32 results on the caller's range. numpy.uint8 for the samples the tool's
        8-bit files hold (each result on the 0..255 scale rounded halves up, clamped), numpy.uint16 for those
        of its ``--depth 16`` files (each times 257, rounded halves up, clamped to 0..65535), whatever the
        range. A uint8 image of range 255, a bool one, or (for uint16) a uint16 one of range 65535 is split as
        the tool splits the samples it reads, one channel at a time: besides the image and the results, about
        16 bytes a pixel. Any other image is split as floats and its results rounded so.

    Returns
    -------
    cartoon : numpy.ndarray of float32 (or `dtype`)
        The solver's result (τ = σ = 0.35, θ = 1), rows x columns for grey input (2-D, or 1 or 2 channels)
        and rows x columns x 3 for colour input (3 or 4 channels), the latter with its channels one after
        the other in memory; on the caller's range, or as the tool's files hold it. For a dask image, a dask
        array of the image's row chunks, computed on the cluster.
    texture : numpy.ndarray of float32 (or `dtype`)
        ``((input + 20) - cartoon) * 6.375`` clamped to 0..255 on the split's scale, before any rounding,
        then mapped back to the caller's range (or rounded as for the cartoon); the cartoon's shape.
        write_png, given the same `data_range`, turns the cartoon and the texture into the bytes the tool
        writes.
    iterations : list of int
        Only with `return_iterations`: the iterations each processed channel ran.

    Raises
    ------
    TypeError
        For a dtype or argument of the wrong kind, or a masked array.
    ValueError
        For a shape, channel count, λ, range, iteration or thread count out of range, or another dtype.
    RuntimeError
        For a dask image when there is no ``distributed`` client.
    MemoryError
        When the image does not fit in memory.

    Warns
    -----
    UserWarning
        For a float image whose samples all lie in 0..1 when no `data_range` is given: it is split on the
        0..255 scale, where it is nearly black; pass ``data_range=1`` if 1 is its white.

    Examples
    --------
    A dot of one pixel is narrower than 2 / λ: the cartoon leaves it out, the texture takes it.

    >>> import numpy as np
    >>> import tvsplit
    >>> image = np.full((7, 7), 100, dtype=np.uint8)
    >>> image[3, 3] = 200
    >>> cartoon, texture, ran = tvsplit.split(image, 0.3, return_iterations=True)
    >>> cartoon.dtype, cartoon.shape, ran
    (dtype('float32'), (7, 7), [110])
    >>> np.unique(np.round(cartoon)).tolist()
    [100.0]
    >>> float(texture[3, 3]), float(texture[0, 0])  # ((200 + 20) - 100) * 6.375 clamped, 20 * 6.375
    (255.0, 127.5)

    The same picture in 0..1, as scikit-image's float images are, splits the same way on its own range:

    >>> cartoon01, texture01 = tvsplit.split(image / 255, 0.3, data_range=1)
    >>> np.unique(np.round(cartoon01 * 255)).tolist(), float(texture01[3, 3])
    ([100.0], 1.0)
    """
    if _checks.is_dask_array(image):
        from . import _dask_split

        return _dask_split.split(
            image,
            lam,
            data_range=data_range,
            iterations=iterations,
            threads=threads,
            return_iterations=return_iterations,
            dtype=dtype,
        )
    array = _checks.checked_image(image)
    lam = _checks.float32_parameter(lam, "lam", minimum=0.0)
    iterations = _checks.whole_count(iterations, "iterations", 0)
    threads = _checks.thread_count(threads)
    stored = _checks.stored_dtype(dtype)
    if array.ndim == 3:
        # alpha is never split: neither looked at nor mapped
        array = array[:, :, : _core.processed_channels(array.shape[2])]
    sample_range = _checks.sample_range(array, data_range, "split")
    if stored is None:
        cartoon_planes, texture_planes, ran = _core.split(
            _checks.to_full_scale(array, sample_range), lam, iterations, threads
        )
        _checks.from_full_scale(cartoon_planes, sample_range)
        _checks.from_full_scale(texture_planes, sample_range)
    else:
        cartoon_planes, texture_planes, ran = _split_stored(array, sample_range, lam, iterations, threads, stored)
    cartoon_image = _checks.image_view(cartoon_planes, keep_channel_axis=False)
    texture = _checks.image_view(texture_planes, keep_channel_axis=False)
    if return_iterations:
        return cartoon_image, texture, ran
    return cartoon_image, texture


def _split_stored(
    array: NDArray[Any], sample_range: float, lam: float, iterations: int, threads: int, stored: np.dtype
) -> Tuple[NDArray[Any], NDArray[Any], List[int]]:
    """split's results as the samples of the tool's files: through the tool's own split of stored samples where
    the image is such samples (uint8 of range 255, uint16 of range 65535 for 16-bit results, bool), else the
    float results quantised as the writers do."""
    deep = stored == np.uint16
    if array.dtype == np.bool_ and sample_range == 1:
        array = np.multiply(array, np.uint8(255), dtype=np.uint8)
        sample_range = 255.0
    if array.dtype == np.uint8 and sample_range == 255 and not deep:
        return _core.split_stored_8(array, lam, iterations, threads)
    if deep and (
        array.dtype == np.uint8 and sample_range == 255 or array.dtype == np.uint16 and sample_range == 65535
    ):
        return _core.split_stored_16(array, lam, iterations, threads)
    cartoon_planes, texture_planes, ran = _core.split(
        _checks.to_full_scale(array, sample_range), lam, iterations, threads
    )
    if deep:
        return _core.quantise_16(cartoon_planes), _core.quantise_16(texture_planes), ran
    return _core.quantise(cartoon_planes), _core.quantise(texture_planes), ran


def cartoon(
    plane: ArrayLike,
    lam: float,
    *,
    data_range: Optional[float] = None,
    iterations: int = 1000,
    tau: float = 0.35,
    sigma: float = 0.35,
    theta: float = 1.0,
    threads: Optional[int] = None,
) -> _FloatImage:
    """The TV-L1 cartoon of one plane: an approximate minimiser u of
    ``sum |grad u| + λ * sum |u - plane|`` by a primal-dual iteration.

    Parameters
    ----------
    plane : array_like
        A 2-D array of any real dtype or bool, any strides or memory order; not a masked array.
    lam : float
        λ, the weight of the data term, a finite number >= 0; as for `split`, it does not depend on
        `data_range`.
    data_range : float, optional
        The value of white, mapped as `split` maps it (default 255, 65535 for uint16, 1 for bool).
    iterations : int, optional
        The most iterations to run (0 returns the plane as float32); every 10th iteration the mean energy is
        compared with the previous test's and the run stops once they differ by less than 0.001.
    tau, sigma : float, optional
        The primal and dual step sizes, finite numbers taken in single precision (0.35 is the tool's).
    theta : float, optional
        The over-relaxation, a finite number taken in single precision (1 is the tool's).
    threads : int, optional
        Worker threads, at most one per processor; None for one per processor. Results are the same, bit for
        bit, for every value.

    Returns
    -------
    numpy.ndarray of float32
        The cartoon, of the plane's shape, on the caller's range.

    Raises
    ------
    TypeError, ValueError, MemoryError
        As `split` raises them; ValueError for a plane that is not 2-D.

    Warns
    -----
    UserWarning
        As `split` warns, for a float plane in 0..1 with no `data_range`.

    Examples
    --------
    >>> import numpy as np
    >>> import tvsplit
    >>> plane = np.array([[10, 10, 10, 90], [10, 10, 90, 90]], dtype=np.uint8)
    >>> print(tvsplit.cartoon(plane, 2.0))
    [[10. 10. 10. 90.]
     [10. 10. 90. 90.]]
    >>> print(tvsplit.cartoon(plane, 2.0, iterations=0).dtype)
    float32
    """
    array = _checks.real_array(plane, "plane")
    if array.ndim != 2:
        raise ValueError(f"plane must be a 2-D array, not shape {array.shape}")
    _checks.check_sides(array, "plane", _checks.INT_MAX)
    lam = _checks.float32_parameter(lam, "lam", minimum=0.0)
    tau = _checks.float32_parameter(tau, "tau")
    sigma = _checks.float32_parameter(sigma, "sigma")
    theta = _checks.float32_parameter(theta, "theta")
    iterations = _checks.whole_count(iterations, "iterations", 0)
    threads = _checks.thread_count(threads)
    sample_range = _checks.sample_range(array, data_range, "cartoon")
    result = _core.cartoon(
        _checks.to_full_scale(array, sample_range), iterations, tau, sigma, lam, theta, threads
    )[0]
    return _checks.from_full_scale(result, sample_range)


def read_png(path: _Path, *, depth: int = 8) -> NDArray[Any]:
    """Read a PNG file into an array of the colours it shows, as the tvsplit tool reads it.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file; "-" reads the process's standard input.
    depth : {8, 16}, optional
        8 (the default) for uint8 samples on 0..255, 16 for uint16 samples on 0..65535, whatever the file's
        own bit depth. At 8, 16-bit samples are cut to their high byte; at 16 they are kept whole, and 8-bit
        samples come times 257 (255 gives 65535), so that v / 257 is the value on the 0..255 scale.

    Returns
    -------
    numpy.ndarray of uint8 or uint16
        Rows x columns x C, C the file's channels: 1 grey, 2 grey and alpha, 3 red, green, blue, 4 with alpha.
        A palette image gives its entries' colours (3 channels; 1 when every entry is grey); 1-, 2- and 4-bit
        grey is stretched to the full range (times 255, 85 or 17 at depth 8); a transparency (tRNS) chunk
        adds no channel, only a real alpha channel is kept. The channels lie one after the other in memory,
        as io_png decodes them.

    Raises
    ------
    ValueError
        For another depth.
    OSError
        Naming the file, when it cannot be opened or is not a PNG image that can be decoded (with errno and
        its text where the system gave one).
    MemoryError
        When the image does not fit in memory.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import tvsplit
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = os.path.join(folder, "grey.png")
    ...     tvsplit.write_png(path, np.array([[0, 128, 255]], dtype=np.uint8))
    ...     image = tvsplit.read_png(path)
    ...     deep = tvsplit.read_png(path, depth=16)
    >>> image.shape, image[0, :, 0].tolist(), deep[0, :, 0].tolist()
    ((1, 3, 1), [0, 128, 255], [0, 32896, 65535])
    >>> tvsplit.read_png(os.path.join(folder, "missing.png"))  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    FileNotFoundError: [Errno 2] No such file or directory: '.../missing.png'
    """
    if isinstance(depth, (bool, np.bool_)) or depth not in (8, 16):
        raise ValueError(f"depth must be 8 or 16, not {depth!r}")
    planes, error = _core.read_png(_checks.encoded_path(path), int(depth))
    if planes is None:
        _checks.raise_for_file(error, path, "not a PNG image that can be read")
    return _checks.image_view(planes, keep_channel_axis=True)


_COMPRESSIONS = {"default": 0, "fast": 1, "small": 2}  # io_png_compression's values


def write_png(
    path: _Path, array: ArrayLike, *, data_range: Optional[float] = None, compression: str = "default"
) -> None:
    """Write an array as an Adam7-interlaced PNG file: 16-bit for uint16 samples, 8-bit otherwise.

    A file is replaced whole or not at all: the PNG goes to a temporary file beside it, renamed over it once
    complete. Standard output, devices and FIFOs are written directly.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file; "-" writes the process's standard output.
    array : array_like
        uint8; uint16, each sample stored as it is in a 16-bit file; float32 or float64 rounded to the nearest
        whole number (halves up) and clamped to 0..255 (NaN gives 0); or bool. Rows x columns (grey) or rows x
        columns x C with C = 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA. Any strides or memory order; not a
        masked array. Written from split's cartoon or texture, with the `data_range` split was given, the file
        has the bytes the tvsplit tool writes for the same 8-bit image.
    data_range : float, optional
        The value of white, as for `split` (a finite number > 0; by default 255 for uint8 and floats, 65535 for
        uint16 and 1 for bool): the samples are mapped onto the file's 0..255 (0..65535 for uint16) as ``v *
        top / data_range``, rounded halves up. Floats are rounded where split's results that round to a
        whole number on the 0..255 scale lie: at each half h mapped to the range as split maps its results,
        ``(h * data_range) / 255`` in float32.
    compression : {"default", "fast", "small"}, optional
        How hard the encoder compresses, as the tool's --compression: "default" deflates most of the image
        at the level that came out smallest on a few sample pieces, "fast" takes libdeflate's level 1
        everywhere (about 1.5 times as fast, files 9 to 21% larger), "small" keeps the smallest of every level
        on each piece (6 to 11 times as slow, files up to 6% smaller). The pixels are the same.

    Raises
    ------
    TypeError
        For another dtype, a masked array, or a range that is no real number.
    ValueError
        For another shape, a side beyond 1000000 pixels, a range out of bounds, or another compression.
    OSError
        Naming the file, when it cannot be written (a file it would have replaced keeps its old bytes).
    MemoryError
        When there is no memory to encode it.

    Warns
    -----
    UserWarning
        As `split` warns, for a float array in 0..1 with no `data_range`: it is written on the 0..255 scale,
        nearly black.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import tvsplit
    >>> samples = np.array([[-3.0, 0.5, 127.5, 254.49, 300.0]], dtype=np.float32)
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     tvsplit.write_png(os.path.join(folder, "rounded.png"), samples)
    ...     stored = tvsplit.read_png(os.path.join(folder, "rounded.png"))
    >>> stored[0, :, 0].tolist()
    [0, 1, 128, 254, 255]
    """
    _checks.refuse_masked(array, "array")
    if compression not in _COMPRESSIONS:
        raise ValueError(f"compression must be 'fast', 'default' or 'small', not {compression!r}")
    image = _checks.image_to_write(array)
    image = _checks.samples_to_write(image, _checks.sample_range(image, data_range, "write_png"))
    encoded = _checks.encoded_path(path)
    if encoded == b"-":
        # The PNG bytes go through C's standard output: whatever Python printed must come first.
        sys.stdout.flush()
    status, error = _core.write_png(encoded, image, _COMPRESSIONS[compression])
    if status != 0:
        _checks.raise_for_file(error, path, "could not write the PNG image")
