"""tvsplit.split and tvsplit.cartoon: the tool's bytes, every array layout, bad arguments, thread counts."""
import math
import subprocess
import sys

import numpy as np
import pytest

import tvsplit
from support import PNGSUITE, REPO, bits, photo_like


def split_and_write(image, lam, tmp_path):
    """The bytes of split's cartoon and texture once written."""
    cartoon, texture = tvsplit.split(image, lam)
    tvsplit.write_png(tmp_path / "py_cartoon.png", cartoon)
    tvsplit.write_png(tmp_path / "py_texture.png", texture)
    return (tmp_path / "py_cartoon.png").read_bytes(), (tmp_path / "py_texture.png").read_bytes()


@pytest.mark.parametrize(
    "name, lam",
    [
        ("basn0g08.png", 0.5),  # grey
        ("basn4a08.png", 0.5),  # grey with alpha: one-channel outputs from the grey plane
        ("basn2c08.png", 0.5),  # RGB
        ("basn6a08.png", 0.5),  # RGBA: alpha dropped, three-channel outputs
        ("basn0g16.png", 0.5),  # 16-bit grey: read_png cuts to 8 bits as the tool's reader does
        ("basn2c16.png", 0.5),  # 16-bit RGB
        ("basn4a16.png", 0.5),  # 16-bit grey with alpha
        ("basn3p08.png", 0.5),  # palette: the entries' colours, three channels
        ("basn0g01.png", 2.0),  # 1-bit: 0 and 1 stretched to 0 and 255
    ],
)
def test_split_written_equals_the_tool(name, lam, run_tool, tmp_path):
    path = PNGSUITE / name
    assert split_and_write(tvsplit.read_png(path), lam, tmp_path) == run_tool(path, lam)


@pytest.mark.parametrize(
    "channels, lam",
    [
        (3, 0.5),  # a colour photograph-like scene tall enough for several threads, energy test ending runs
        (1, 0.2),  # grey, small λ: long runs
        (4, 3.0),  # RGBA, large λ: cartoon close to the input, texture near 128
    ],
)
def test_split_of_a_larger_scene_equals_the_tool(channels, lam, run_tool, tmp_path):
    image = photo_like(300, 180, channels)
    tvsplit.write_png(tmp_path / "scene.png", image)
    assert split_and_write(image, lam, tmp_path) == run_tool(tmp_path / "scene.png", lam)


def test_the_bundled_example_equals_the_tool(run_tool, tmp_path):
    path = REPO / "examples" / "scene.png"
    assert split_and_write(tvsplit.read_png(path), 0.5, tmp_path) == run_tool(path, 0.5)


@pytest.mark.parametrize(
    "image",
    [
        pytest.param(tvsplit.read_png(REPO / "examples" / "scene.png"), id="colour"),
        pytest.param(photo_like(60, 50, 1), id="grey"),
    ],
)
def test_iterations_are_those_the_solver_ran(image):
    # A run that converged at n iterations gives the bits of a run capped at n, and not those of one capped
    # at n - 10: the count is where the energy test ended it.
    cartoon, _, ran = tvsplit.split(image, 0.5, return_iterations=True)
    channels = 1 if image.ndim == 3 and image.shape[2] == 1 else 3
    if cartoon.ndim == 2:
        cartoon = cartoon[:, :, np.newaxis]
    assert len(ran) == channels and all(isinstance(n, int) for n in ran)
    for c, n in enumerate(ran):
        assert 20 <= n < 1000 and n % 10 == 0, ran
        capped = tvsplit.cartoon(image[:, :, c], 0.5, iterations=n)
        assert np.array_equal(bits(capped), bits(cartoon[:, :, c]))
        earlier = tvsplit.cartoon(image[:, :, c], 0.5, iterations=n - 10)
        assert not np.array_equal(bits(earlier), bits(cartoon[:, :, c]))
    # A cap below the first possible end is what runs.
    assert tvsplit.split(image, 0.5, iterations=7, return_iterations=True)[2] == [7] * channels


def test_no_iteration_keeps_the_input_and_centres_the_texture():
    # With no iteration the cartoon is the input, values as given on the range 255 (uint16 1000 is not
    # rescaled), and the texture is (input + 20 - input) * 6.375 = 127.5 exactly.
    image = np.array([[0, 255, 1000], [3, 4, 65535]], dtype=np.uint16)
    cartoon, texture = tvsplit.split(image, 0.5, iterations=0, data_range=255)
    assert cartoon.dtype == np.float32 and texture.dtype == np.float32
    assert np.array_equal(cartoon, image.astype(np.float32))
    assert np.all(texture == 127.5)


@pytest.mark.parametrize(
    "shape, result_shape",
    [
        ((20, 30), (20, 30)),  # 2-D grey
        ((20, 30, 1), (20, 30)),  # grey with a channel axis
        ((20, 30, 2), (20, 30)),  # grey with alpha
        ((20, 30, 3), (20, 30, 3)),  # RGB
        ((20, 30, 4), (20, 30, 3)),  # RGBA
        ((1, 1), (1, 1)),  # one pixel
        ((1, 17, 3), (1, 17, 3)),  # one row
        ((17, 1), (17, 1)),  # one column
    ],
)
def test_result_shapes(shape, result_shape):
    image = np.random.default_rng(2).integers(0, 256, size=shape).astype(np.uint8)
    cartoon, texture = tvsplit.split(image, 0.5)
    assert cartoon.shape == result_shape and texture.shape == result_shape
    assert cartoon.dtype == np.float32 and texture.dtype == np.float32
    for result in (cartoon, texture):  # planar memory: one channel after the other
        assert (np.moveaxis(result, -1, 0) if result.ndim == 3 else result).flags.c_contiguous
        assert result.flags.writeable


def test_alpha_changes_nothing():
    rng = np.random.default_rng(3)
    alpha = rng.integers(0, 256, size=(40, 50, 1)).astype(np.uint8)
    for colour in (photo_like(40, 50, 1), photo_like(40, 50, 3)):
        plain = tvsplit.split(colour, 0.5)
        with_alpha = tvsplit.split(np.concatenate([colour, alpha], axis=2), 0.5)
        for a, b in zip(plain, with_alpha):
            assert np.array_equal(bits(a), bits(b))


REFERENCE = photo_like(90, 70, 3)  # 90 rows: bands for more than one thread


def unaligned_float32(image):
    buffer = bytearray(image.size * 4 + 1)
    array = np.frombuffer(buffer, dtype=np.float32, offset=1, count=image.size).reshape(image.shape)
    array[...] = image
    assert not array.flags.aligned
    return array


def strided_view(image):
    wider = np.zeros((image.shape[0] * 2, image.shape[1] * 3, image.shape[2]), dtype=image.dtype)
    wider[::2, ::3] = image
    return wider[::2, ::3]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(np.asfortranarray, id="fortran order"),
        pytest.param(strided_view, id="every other row and every third column of a larger array"),
        pytest.param(lambda a: np.flip(np.flip(a).copy()), id="negative strides"),
        pytest.param(lambda a: np.moveaxis(np.ascontiguousarray(np.moveaxis(a, 2, 0)), 0, 2), id="planar memory"),
        pytest.param(unaligned_float32, id="unaligned float32"),
        pytest.param(lambda a: a.astype(np.float64), id="float64"),
        pytest.param(lambda a: a.astype(np.float16), id="float16"),
        pytest.param(lambda a: a.astype(np.longdouble), id="long double"),
        pytest.param(lambda a: a.astype(np.int16), id="int16"),
        pytest.param(lambda a: a.astype(np.int64), id="int64"),
        pytest.param(lambda a: a.astype(np.uint16), id="uint16"),  # on the 0..255 scale: range 255 below
        pytest.param(lambda a: a.astype(np.uint32), id="uint32"),
        pytest.param(lambda a: a.astype(">f4"), id="big-endian float32"),
        pytest.param(lambda a: a.astype(">u2"), id="big-endian uint16"),
        pytest.param(lambda a: a.tolist(), id="nested lists"),
    ],
)
def test_every_layout_and_dtype_gives_the_same_bits(make):
    expected = tvsplit.split(REFERENCE, 0.5)
    got = tvsplit.split(make(REFERENCE), 0.5, data_range=255)
    for a, b in zip(expected, got):
        assert np.array_equal(bits(a), bits(b))


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(np.asfortranarray, id="fortran order"),
        pytest.param(lambda a: np.ascontiguousarray(a.T).T, id="a transposed copy, seen transposed"),
        pytest.param(lambda a: strided_view(a[:, :, np.newaxis])[:, :, 0], id="strided"),
        pytest.param(lambda a: np.flip(np.flip(a).copy()), id="negative strides"),
        pytest.param(unaligned_float32, id="unaligned float32"),
        pytest.param(lambda a: a.astype(np.float64), id="float64"),
    ],
)
def test_cartoon_reads_every_layout_as_its_samples(make):
    plane = REFERENCE[:, :, 1].astype(np.float32)
    expected = tvsplit.cartoon(np.ascontiguousarray(plane), 0.5)
    assert np.array_equal(bits(tvsplit.cartoon(make(plane), 0.5)), bits(expected))


def test_broadcast_rows_are_read_as_copies():
    row = photo_like(1, 64, 3)
    broadcast = np.broadcast_to(row, (48, 64, 3))  # every row the same memory: zero row stride
    expected = tvsplit.split(np.ascontiguousarray(broadcast), 0.7)
    for a, b in zip(expected, tvsplit.split(broadcast, 0.7)):
        assert np.array_equal(bits(a), bits(b))


def test_fractional_float64_is_rounded_once_to_float32():
    # The solver sees each double rounded to the nearest float32; truncation would differ on all three.
    values = np.array([[0.1, 1 / 3, 254.99999999]], dtype=np.float64)
    cartoon, _ = tvsplit.split(values, 0.5, iterations=0)
    assert np.array_equal(bits(cartoon), bits(values.astype(np.float32)))


GREY = np.zeros((4, 5), dtype=np.uint8)


@pytest.mark.parametrize(
    "image, kwargs, error, words",
    [
        (np.zeros(5), {}, ValueError, "shape"),  # 1-D
        (np.zeros((2, 3, 4, 1)), {}, ValueError, "shape"),  # 4-D
        (np.zeros((4, 5, 0)), {}, ValueError, "channels"),  # no channel
        (np.zeros((4, 5, 5)), {}, ValueError, "channels"),  # five channels
        (np.zeros((0, 5)), {}, ValueError, "empty"),  # no row
        (np.zeros((4, 0, 3)), {}, ValueError, "empty"),  # no column
        (np.zeros((4, 5), dtype=complex), {}, TypeError, "real"),  # complex samples
        (np.array([["a", "b"]]), {}, TypeError, "real"),  # text
        (np.empty((2, 2), dtype=object), {}, TypeError, "real"),  # Python objects
        (GREY, {"lam": -0.5}, ValueError, "lam"),  # negative λ
        (GREY, {"lam": math.nan}, ValueError, "lam"),  # NaN λ
        (GREY, {"lam": math.inf}, ValueError, "lam"),  # infinite λ
        (GREY, {"lam": 1e39}, ValueError, "lam"),  # finite as a double, infinite in single precision
        (GREY, {"lam": "0.5"}, TypeError, "lam"),  # text, not a number
        (GREY, {"lam": None}, TypeError, "lam"),
        (GREY, {"lam": True}, TypeError, "lam"),
        (GREY, {"iterations": -1}, ValueError, "iterations"),
        (GREY, {"iterations": 2**31}, ValueError, "iterations"),  # beyond the solver's int
        (GREY, {"iterations": 2.5}, TypeError, "iterations"),
        (GREY, {"threads": 0}, ValueError, "threads"),
        (GREY, {"threads": -3}, ValueError, "threads"),
        (GREY, {"threads": 2.0}, TypeError, "threads"),
    ],
)
def test_bad_split_arguments(image, kwargs, error, words):
    kwargs = dict(kwargs)
    lam = kwargs.pop("lam", 0.5)
    with pytest.raises(error, match=words):
        tvsplit.split(image, lam, **kwargs)


@pytest.mark.parametrize(
    "plane, kwargs, error, words",
    [
        (np.zeros((4, 5, 1)), {}, ValueError, "2-D"),  # an image, not a plane
        (np.zeros((0, 5)), {}, ValueError, "empty"),
        (np.zeros((4, 5)), {"tau": math.nan}, ValueError, "tau"),
        (np.zeros((4, 5)), {"sigma": math.inf}, ValueError, "sigma"),
        (np.zeros((4, 5)), {"theta": "1"}, TypeError, "theta"),
        (np.zeros((4, 5)), {"lam": -1.0}, ValueError, "lam"),
    ],
)
def test_bad_cartoon_arguments(plane, kwargs, error, words):
    kwargs = dict(kwargs)
    lam = kwargs.pop("lam", 0.5)
    with pytest.raises(error, match=words):
        tvsplit.cartoon(plane, lam, **kwargs)


def test_lambda_zero_and_numpy_scalars_are_accepted():
    image = photo_like(30, 40, 1)
    expected = tvsplit.split(image, 0.5)
    for lam in (np.float32(0.5), np.float64(0.5), 0.5000000001):  # the last one is 0.5 in single precision
        for a, b in zip(expected, tvsplit.split(image, lam)):
            assert np.array_equal(bits(a), bits(b))
    cartoon, _ = tvsplit.split(image, 0)
    assert np.all(np.isfinite(cartoon))


@pytest.mark.parametrize("channels", [1, 3])
def test_every_thread_count_gives_the_same_bits(channels):
    image = photo_like(600, 150, channels)  # 600 rows: bands for 15 threads
    expected = tvsplit.split(image, 0.4, threads=1)
    for threads in (None, 2, 5, 10**6):  # 10**6 runs one thread per processor
        for a, b in zip(expected, tvsplit.split(image, 0.4, threads=threads)):
            assert np.array_equal(bits(a), bits(b)), threads
    plane = image[:, :, 0]
    expected_plane = tvsplit.cartoon(plane, 0.4, threads=1, tau=0.3, sigma=0.4, theta=0.8)
    assert np.array_equal(bits(expected_plane), bits(tvsplit.cartoon(plane, 0.4, tau=0.3, sigma=0.4, theta=0.8)))


THREADS_CHILD = r"""
import resource, sys
import numpy as np
import tvsplit

with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize() + (16 << 20)
resource.setrlimit(resource.RLIMIT_AS, (size, size))  # room for the planes, not for 14 more thread stacks
np.save(sys.argv[2], tvsplit.split(np.load(sys.argv[1]), 0.4)[0])
"""


def test_threads_that_cannot_start_are_not_asked_for(tmp_path):
    # Where one thread per processor cannot start, the split runs with fewer and the same bits; the OpenMP
    # runtime would otherwise end the process.
    image = photo_like(600, 100, 1)[:, :, 0]
    np.save(tmp_path / "image.npy", image)
    child = subprocess.run(
        [sys.executable, "-c", THREADS_CHILD, tmp_path / "image.npy", tmp_path / "cartoon.npy"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    expected, _ = tvsplit.split(image, 0.4, threads=1)
    assert np.array_equal(bits(np.load(tmp_path / "cartoon.npy")), bits(expected))


def reference_cartoon(f, lam, iterations, tau, sigma, theta):
    """The primal-dual iteration worked in numpy, float32 with one rounding per operation, for fewer than 20
    iterations (no energy test can end such a run): an independent check of how cartoon passes its
    parameters on."""
    f = f.astype(np.float32)
    tau, sigma, lam, theta = (np.float32(v) for v in (tau, sigma, lam, theta))
    w = np.float32(1) + theta
    ubar = f.copy()
    py = np.zeros_like(f)
    px = np.zeros_like(f)
    one = np.float32(1)
    for _ in range(iterations):
        previous = ubar.copy()
        grad_y = np.zeros_like(f)
        grad_x = np.zeros_like(f)
        grad_y[:-1] = ubar[1:] - ubar[:-1]
        grad_x[:, :-1] = ubar[:, 1:] - ubar[:, :-1]
        qy = py * one + sigma * grad_y
        qx = px * one + sigma * grad_x
        norm = np.sqrt(qx * qx + qy * qy).astype(np.float64)
        m = np.fmax(1.0, norm)
        py = (qy.astype(np.float64) / m).astype(np.float32)
        px = (qx.astype(np.float64) / m).astype(np.float32)
        div = np.zeros_like(f)
        v = np.zeros_like(f)
        v[0] = py[0]
        if f.shape[0] > 1:
            v[1:-1] = py[1:-1] - py[:-2]
            v[-1] = -py[-2]
        h = np.zeros_like(f)
        h[:, 0] = px[:, 0]
        if f.shape[1] > 1:
            h[:, 1:-1] = px[:, 1:-1] - px[:, :-2]
            h[:, -1] = -px[:, -2]
        div = v + h
        u_tilde = ubar * one + tau * div
        t = lam * tau
        d = u_tilde - f
        u = ubar.copy()
        u = np.where(d > t, u_tilde - t, u)
        u = np.where(d < -t, u_tilde + t, u)
        u = np.where(t >= np.abs(d), f, u)
        ubar = u * w + (-theta) * previous
    return ubar


@pytest.mark.parametrize(
    "shape, lam, iterations, tau, sigma, theta",
    [
        ((9, 13), 0.5, 15, 0.35, 0.35, 1.0),  # the tool's steps
        ((9, 13), 0.8, 12, 0.2, 0.5, 0.5),  # τ ≠ σ, θ ≠ 1: each parameter in its own place
        ((13, 9), 0.0, 9, 0.5, 0.1, 2.0),  # λ = 0, strong over-relaxation, taller than wide
        ((1, 1), 0.5, 5, 0.35, 0.35, 1.0),  # one pixel
        ((1, 12), 0.3, 11, 0.4, 0.3, 1.0),  # one row
        ((12, 1), 0.3, 11, 0.3, 0.4, 1.0),  # one column
    ],
)
def test_cartoon_matches_the_iteration_worked_in_numpy(shape, lam, iterations, tau, sigma, theta):
    plane = np.random.default_rng(4).uniform(0, 255, size=shape).astype(np.float32)
    expected = reference_cartoon(plane, lam, iterations, tau, sigma, theta)
    got = tvsplit.cartoon(plane, lam, iterations=iterations, tau=tau, sigma=sigma, theta=theta)
    assert np.array_equal(bits(got), bits(expected))


def test_cartoon_does_not_touch_its_input_and_zero_iterations_copy_it():
    plane = photo_like(40, 30, 1)[:, :, 0].astype(np.float32)
    before = plane.copy()
    cartoon = tvsplit.cartoon(plane, 0.5)
    assert np.array_equal(plane, before) and not np.array_equal(cartoon, before)
    copy = tvsplit.cartoon(plane, 0.5, iterations=0)
    assert np.array_equal(copy, plane) and not np.shares_memory(copy, plane)


def test_cartoon_with_the_tool_parameters_is_split_of_a_grey_image():
    image = photo_like(50, 60, 1)
    cartoon, _ = tvsplit.split(image, 0.5)
    assert np.array_equal(bits(cartoon), bits(tvsplit.cartoon(image[:, :, 0], 0.5)))
