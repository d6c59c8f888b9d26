"""split(..., dtype=uint8 | uint16): the samples the tool's files hold, computed as the tool computes them, and
no more memory than the tool takes."""
import subprocess
import sys

import numpy as np
import pytest

import tvsplit
from support import PNGSUITE, photo_like

SCENE = photo_like(150, 110, 4, seed=5)


def tool_samples(run_tool, path, lam, depth, tmp_path):
    """The tool's cartoon and texture at a depth, decoded by read_png at that depth."""
    cartoon, texture = run_tool(path, lam, "--depth", str(depth))
    decoded = []
    for name, data in (("c", cartoon), ("t", texture)):
        (tmp_path / f"{name}.png").write_bytes(data)
        decoded.append(tvsplit.read_png(tmp_path / f"{name}.png", depth=depth))
    return decoded, (cartoon, texture)


def as_image(planes_view):
    return planes_view if planes_view.ndim == 3 else planes_view[:, :, np.newaxis]


@pytest.mark.parametrize(
    "name, read_depth, depth",
    [
        ("basn2c08.png", 8, 8),  # RGB
        ("basn6a08.png", 8, 8),  # RGBA: alpha never split
        ("basn4a08.png", 8, 8),  # grey and alpha
        ("basn0g16.png", 8, 8),  # 16-bit grey cut to 8 bits, as the tool's 8-bit run reads it
        ("basn2c08.png", 8, 16),  # 8-bit samples for 16-bit results: taken times 257
        ("basn2c16.png", 16, 16),  # 16-bit RGB, whole
        ("basn4a16.png", 16, 16),  # 16-bit grey and alpha
        ("basn3p08.png", 8, 16),  # palette colours
        ("scene", 8, 8),
        ("scene", 8, 16),
    ],
)
def test_stored_samples_are_the_tools(name, read_depth, depth, run_tool, tmp_path):
    path = PNGSUITE / name
    if name == "scene":
        path = tmp_path / "scene.png"
        tvsplit.write_png(path, SCENE)
    image = tvsplit.read_png(path, depth=read_depth)
    dtype = np.uint16 if depth == 16 else np.uint8
    (want_cartoon, want_texture), files = tool_samples(run_tool, path, 0.5, depth, tmp_path)
    cartoon, texture, ran = tvsplit.split(image, 0.5, dtype=dtype, return_iterations=True)
    assert cartoon.dtype == dtype and texture.dtype == dtype
    assert np.array_equal(as_image(cartoon), want_cartoon)
    assert np.array_equal(as_image(texture), want_texture)
    # the same iterations as the float split, and written they are the tool's files
    assert ran == tvsplit.split(image, 0.5, return_iterations=True)[2]
    tvsplit.write_png(tmp_path / "py_c.png", cartoon)
    tvsplit.write_png(tmp_path / "py_t.png", texture)
    assert ((tmp_path / "py_c.png").read_bytes(), (tmp_path / "py_t.png").read_bytes()) == files


def quantised(results, dtype):
    quantise = tvsplit._core.quantise_16 if dtype == np.uint16 else tvsplit._core.quantise
    return [quantise(np.ascontiguousarray(r)) for r in results]


IMAGE = SCENE[:, :, :3]


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, "uint8", np.dtype(np.uint16)])
@pytest.mark.parametrize(
    "image, data_range, base",
    [
        # each image with a base on the 0..255 scale that it maps onto exactly
        pytest.param(IMAGE, None, IMAGE, id="uint8"),
        pytest.param(IMAGE.astype(np.uint16) * 257, None, IMAGE, id="uint16"),
        pytest.param(IMAGE.astype(np.float32), None, IMAGE, id="float32"),
        pytest.param(IMAGE.astype(np.int64) * 4, 1020, IMAGE, id="int64, range 1020"),
        pytest.param(IMAGE > 128, None, (IMAGE > 128).astype(np.uint8) * 255, id="bool"),
        pytest.param(IMAGE / 255, 255, IMAGE / 255, id="float64 in 0..1, range 255"),
        pytest.param(np.asfortranarray(IMAGE[::-1]), None, IMAGE[::-1], id="uint8, reversed rows, fortran order"),
    ],
)
def test_stored_samples_are_the_float_results_as_the_writers_round_them(image, data_range, base, dtype):
    # On any image and range, the stored samples are those the writers store for the float split on the 0..255
    # scale: the tool's own split where the image is stored samples, the float one quantised elsewhere.
    kind = np.dtype(dtype)
    stored = tvsplit.split(image, 0.5, data_range=data_range, dtype=dtype)
    for got, want in zip(stored, quantised(tvsplit.split(base, 0.5, data_range=255), kind)):
        assert got.dtype == kind
        assert np.array_equal(got, want)


def test_stored_results_keep_the_float_results_layout():
    for shape, result in [((20, 30), (20, 30)), ((20, 30, 2), (20, 30)), ((20, 30, 4), (20, 30, 3))]:
        image = np.random.default_rng(2).integers(0, 256, size=shape).astype(np.uint8)
        for got in tvsplit.split(image, 0.5, dtype=np.uint8):
            assert got.shape == result and got.flags.writeable
            assert (np.moveaxis(got, -1, 0) if got.ndim == 3 else got).flags.c_contiguous


@pytest.mark.parametrize(
    "dtype, error", [(np.float32, ValueError), (np.int16, ValueError), (">u2", ValueError), ("pixels", TypeError)]
)
def test_other_dtypes_are_refused(dtype, error):
    with pytest.raises(error, match="dtype"):
        tvsplit.split(IMAGE, 0.5, dtype=dtype)


# The peak resident size of the child's own memory (VmHWM: ru_maxrss would count the parent's, from before the
# child's exec), less that before the call, the image's included.
PEAK_CHILD = r"""
import sys
import numpy as np
import tvsplit


def peak_bytes():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


side, dtype = int(sys.argv[1]), sys.argv[2]
image = np.random.default_rng(1).integers(0, 256, size=(side, side, 3), dtype=np.uint8)  # no larger temporary
before = peak_bytes()
tvsplit.split(image, 0.5, iterations=20, dtype=None if dtype == "float" else dtype)
print((peak_bytes() - before) / (side * side))
"""


def peak_bytes_per_pixel(side, dtype):
    child = subprocess.run(
        [sys.executable, "-c", PEAK_CHILD, str(side), dtype], capture_output=True, text=True, timeout=300
    )
    assert child.returncode == 0, child.stderr
    return float(child.stdout)


def test_stored_samples_cost_what_the_tool_pays():
    # An 8-bit RGB image: besides the caller's image, the results (6 bytes a pixel) and one channel's solver
    # planes (16); the float results alone take 24.
    stored = peak_bytes_per_pixel(2048, "uint8")
    assert stored <= 24, stored
    assert peak_bytes_per_pixel(2048, "float") > 30
