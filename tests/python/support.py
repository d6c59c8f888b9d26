"""Helpers of the Python package's tests."""
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
DATA = REPO / "tests" / "data"
PNGSUITE = DATA / "pngsuite"


def photo_like(rows, columns, channels, seed=1):
    """A smooth scene with edges plus noise, 0..255, deterministic: long runs for the solver to converge on."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns].astype(np.float64)
    planes = []
    for c in range(channels):
        base = 60 + 40 * np.sin(x / (9 + 3 * c)) + 30 * np.cos(y / 7)
        base[(x - columns / 2) ** 2 + (y - rows / 2) ** 2 < (min(rows, columns) / 3) ** 2] += 90
        planes.append(base + rng.normal(0, 12, size=(rows, columns)))
    return np.clip(np.stack(planes, axis=2), 0, 255).round().astype(np.uint8)


def bits(array):
    """The float32 samples as integers, so that equality is bit for bit (NaN and -0 included)."""
    assert array.dtype == np.float32, array.dtype
    return np.ascontiguousarray(array).view(np.uint32)
