"""The tool's --depth 16 on arrays, for the explorer: 16-bit samples split on the 0..255
scale as v / 257, and results stored in 16-bit files as v * 257 rounded.

    split_scale(read_png(path, depth=16))   the floats `tvsplit --depth 16` splits
    stored(cartoon)                        the uint16 samples it writes for a result of split on them

write_png of stored(result) writes the bytes the tool writes with --depth 16.
"""
from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from . import _core


def split_scale(samples: NDArray[np.uint16]) -> NDArray[np.float32]:
    """16-bit samples v as float32(v) / 257, one rounding: the value the tool reads at full depth. v * 255 /
    65535 is the same real number, so split(samples, lam) with its default range of 65535 maps onto the same
    floats; 8-bit samples, which read_png gives times 257, come back whole."""
    floats = samples.astype(np.float32)
    np.divide(floats, np.float32(257), out=floats)
    return floats


def stored(result: NDArray[Any]) -> NDArray[np.uint16]:
    """A cartoon or texture on the 0..255 scale as the samples of the tool's 16-bit file: each v times 257
    (exact in double), rounded halves up and clamped to 0..65535; NaN gives 0 (io_png_quantise to IO_PNG_U16)."""
    return _core.quantise_16(result)
