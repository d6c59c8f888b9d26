"""Helpers of the Python package's tests."""
from pathlib import Path

import numpy as np
import png

REPO = Path(__file__).resolve().parents[2]
DATA = REPO / "tests" / "data"
PNGSUITE = DATA / "pngsuite"


def decode_png(source, rgba8=False):
    """(pixels as rows × columns × planes, pypng's info) of a PNG file or of PNG bytes, decoded by Debian's
    python3-png, independently of the package under test: the samples as stored (palette indices, 16-bit
    values), or with rgba8 as 8-bit RGBA (grey spread to RGB, opaque where the file has no alpha)."""
    reader = png.Reader(bytes=source) if isinstance(source, bytes) else png.Reader(filename=str(source))
    width, height, rows, info = reader.asRGBA8() if rgba8 else reader.read()
    pixels = np.vstack([np.asarray(row, dtype=np.uint8 if rgba8 else np.uint16) for row in rows])
    return pixels.reshape(height, width, 4 if rgba8 else info["planes"]), info


def colours_of(path, depth):
    """The colours of a PNG file as pypng reads its samples and palette, mapped by the PNG rules: a palette's
    entries (one grey channel when every entry is grey), low-bit grey stretched, no channel for tRNS; at depth 8
    16-bit samples give their high byte, at depth 16 8-bit ones are times 257."""
    reader = png.Reader(filename=str(path))
    width, height, rows, info = reader.read()
    pixels = np.vstack([np.asarray(row, dtype=np.uint32) for row in rows]).reshape(height, width, info["planes"])
    bits = info["bitdepth"]
    if reader.color_type == 3:
        palette = np.array([entry[:3] for entry in reader.palette()], dtype=np.uint32)
        grey = bool((palette == palette[:, :1]).all())
        pixels = palette[pixels[:, :, 0]][:, :, : 1 if grey else 3]
        bits = 8
    elif bits < 8:
        pixels = pixels * (255 // (2**bits - 1))
        bits = 8
    if depth == 8:
        return (pixels >> 8 if bits == 16 else pixels).astype(np.uint8)
    return (pixels if bits == 16 else pixels * 257).astype(np.uint16)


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
