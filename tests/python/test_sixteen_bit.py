"""The tool's --depth 16 arithmetic in the package (tvsplit._sixteen_bit, which the explorer uses), checked
against exact rational arithmetic; the bytes it leads to are compared with the tool's in test_explore.py."""
import math
from fractions import Fraction

import numpy as np
import png

import tvsplit
from tvsplit._sixteen_bit import split_scale, stored

EVERY_SAMPLE = np.arange(65536, dtype=np.uint16)


def exact(value):
    return Fraction(float(value))


def test_16_bit_samples_become_v_over_257_rounded_once():
    """Every v gives the float32 nearest to v / 257 (no ties: v / 257 is a whole number or no dyadic
    fraction), and the split's own mapping of uint16 samples, (v * 255) / 65535, gives the same floats."""
    floats = split_scale(EVERY_SAMPLE)
    assert floats.dtype == np.float32
    above = np.nextafter(floats, np.float32(np.inf))
    below = np.nextafter(floats, np.float32(-np.inf))
    for v in range(65536):
        error = abs(exact(floats[v]) - Fraction(v, 257))
        assert error < abs(exact(above[v]) - Fraction(v, 257)), v
        assert error < abs(exact(below[v]) - Fraction(v, 257)), v
    # 8-bit samples, which read_png(depth=16) gives times 257, come back whole
    assert np.array_equal(floats[::257], np.arange(256, dtype=np.float32))
    assert np.array_equal(
        tvsplit._checks.to_full_scale(EVERY_SAMPLE, 65535.0).view(np.uint32), floats.view(np.uint32)
    )


# A float sample and the 16-bit sample stored for it: v * 257, rounded halves up, clamped.
STORED = [
    (0.0, 0),
    (0.5, 129),  # 128.5: halves go up
    (1.0, 257),
    (1.5, 386),  # 385.5
    (127.5, 32768),  # 32767.5
    (255.0, 65535),
    (255.001, 65535),  # 65535.26
    (255.002, 65535),  # 65535.51 rounds to 65536, clamped
    (-0.001, 0),  # -0.257 rounds to 0
    (-0.002, 0),  # -0.514 rounds to -1, clamped
    (1e30, 65535),
    (np.inf, 65535),
    (-np.inf, 0),
    (np.nan, 0),
]


def rounded(value):
    """floor(v * 257 + 1/2) in exact arithmetic, clamped to 0..65535; NaN 0."""
    if math.isnan(value):
        return 0
    if math.isinf(value):
        return 65535 if value > 0 else 0
    return min(max(math.floor(exact(value) * 257 + Fraction(1, 2)), 0), 65535)


def test_results_are_stored_times_257_rounded_halves_up(tmp_path):
    values = np.array([v for v, _ in STORED], np.float32)
    assert stored(values).tolist() == [s for _, s in STORED]
    assert [rounded(v) for v in values] == [s for _, s in STORED]
    # and over a spread of ordinary samples, each within a hair of a half
    rng = np.random.default_rng(7)
    spread = np.concatenate([rng.uniform(-2, 257, 5000), (np.arange(2000) + 0.5) / 257]).astype(np.float32)
    assert stored(spread).tolist() == [rounded(v) for v in spread]
    # a 2-D result keeps its shape, and a 16-bit file holds those samples
    grid = spread[:4000].reshape(50, 80)
    assert stored(grid).shape == (50, 80) and stored(grid).dtype == np.uint16
    tvsplit.write_png(str(tmp_path / "stored.png"), stored(grid))
    width, height, rows, info = png.Reader(filename=str(tmp_path / "stored.png")).read()
    assert info["bitdepth"] == 16
    assert np.array_equal(np.vstack([np.asarray(row) for row in rows]), stored(grid))
