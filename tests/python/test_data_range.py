"""data_range: split and cartoon map the caller's samples onto 0..255 and their results back, in float32 with
one rounding per operation; 255 maps nothing; floats in 0..1 with no range given warn, nothing else does."""
import math
import warnings
from fractions import Fraction

import numpy as np
import pytest

import tvsplit
from support import bits, decode_png, photo_like

IMAGE = photo_like(40, 50, 3)  # uint8, 0..255
LAM = 0.5
EXPECTED = tvsplit.split(IMAGE, LAM)  # the split on the 0..255 scale


def nearest_float32(exact):
    """The float32 nearest to a rational, ties to even: worked out exactly, apart from numpy's arithmetic."""
    guess = np.float32(float(exact))
    candidates = [np.nextafter(guess, np.float32(-np.inf)), guess, np.nextafter(guess, np.float32(np.inf))]
    return min(candidates, key=lambda c: (abs(Fraction(float(c)) - exact), int(np.float32(c).view(np.uint32)) & 1))


def same_bits(a, b):
    return np.float32(a).view(np.uint32) == np.float32(b).view(np.uint32)


def float32_op(a, b, op):
    return nearest_float32(op(Fraction(float(a)), Fraction(float(b))))


def times(a, b):
    return float32_op(a, b, lambda x, y: x * y)


def over(a, b):
    return float32_op(a, b, lambda x, y: x / y)


def minus(a, b):
    return float32_op(a, b, lambda x, y: x - y)


def plus(a, b):
    return float32_op(a, b, lambda x, y: x + y)


@pytest.mark.parametrize(
    "samples, dtype, data_range",
    [
        ([0, 1000, 65535, 12345], np.uint16, None),  # 1000 / 257 is no float32: rounded once
        ([0, 257, 25700, 65535], np.uint16, 65535),  # multiples of 257: exactly 0, 1, 100, 255
        ([0.0, 0.1, 1 / 3, 1.0], np.float64, 1),  # 0.1 and 1/3 rounded to float32 first, then x * 255
        ([0.0, 0.1, 0.7, 1.0], np.float32, 1.0),
        ([False, True, True, False], np.bool_, None),  # 1 is white
        ([3, 100, 999, 4000], np.int32, 4000),
        ([0.5, 2.0, 7.25, 12.0], np.float32, 12.5),  # a range that is no power of two
    ],
)
def test_the_mapping_worked_exactly(samples, dtype, data_range):
    # With no iteration the cartoon is the mapped input and the texture ((s + 20) - s) * 6.375: both mapped
    # back. Every step below is a rational rounded once to the nearest float32.
    image = np.array([samples], dtype=dtype)
    r = np.float32({np.uint16: 65535, np.bool_: 1}.get(dtype, 255) if data_range is None else data_range)
    cartoon, texture = tvsplit.split(image, LAM, iterations=0, data_range=data_range)
    plane = tvsplit.cartoon(image, LAM, iterations=0, data_range=data_range)
    for x, c, t, p in zip(image[0], cartoon[0], texture[0], plane[0]):
        s = over(times(np.float32(x), 255), r)
        expected_texture = min(max(times(minus(plus(s, 20), s), np.float32(6.375)), 0), 255)
        assert same_bits(c, over(times(s, r), 255)), (x, c)
        assert same_bits(p, c)
        assert same_bits(t, over(times(expected_texture, r), 255)), (x, t)


def test_multiples_of_257_come_back_whole():
    # v * 257 maps to v exactly and back to v * 257 exactly: (v * 257 * 255) < 2**24 and (v * 65535) too.
    image = (np.arange(256, dtype=np.uint16) * 257).reshape(16, 16)
    cartoon, texture = tvsplit.split(image, LAM, iterations=0)
    assert np.array_equal(cartoon, image.astype(np.float32))
    assert np.all(texture == 32767.5)  # 127.5 * 65535 / 255


def test_a_range_of_255_maps_nothing():
    # x * 255 / 255 is not x for every float32 (202.81836 is one): with range 255 the solver gets x itself.
    samples = np.float32([[202.81836, 225.97461, 0.1, 254.9]])
    assert not np.array_equal((samples * np.float32(255)) / np.float32(255), samples)
    for data_range in (None, 255, 255.0, np.float32(255)):
        cartoon, _ = tvsplit.split(samples, LAM, iterations=0, data_range=data_range)
        plane = tvsplit.cartoon(samples, LAM, iterations=0, data_range=data_range)
        assert np.array_equal(bits(cartoon), bits(samples)) and np.array_equal(bits(plane), bits(samples))


def back(result, data_range):
    """A 0..255 result on the range: (r * range) / 255 in float32."""
    return (result * np.float32(data_range)) / np.float32(255)


@pytest.mark.parametrize(
    "image, data_range, scale",
    [
        pytest.param(IMAGE, None, 255, id="uint8"),
        pytest.param(IMAGE, 255, 255, id="uint8, range 255"),
        pytest.param(IMAGE.astype(np.uint16) * 257, None, 65535, id="uint16"),
        pytest.param(IMAGE.astype(np.uint16) * 257, 65535, 65535, id="uint16, range 65535"),
        pytest.param(IMAGE.astype(np.uint16), 255, 255, id="uint16 on the 0..255 scale"),
        pytest.param(IMAGE.astype(np.float32), None, 255, id="float32, 0..255"),
        pytest.param(IMAGE.astype(np.float64), None, 255, id="float64, 0..255"),
        pytest.param((IMAGE / 255).astype(np.float32), 1, 1, id="float32, 0..1, range 1"),
        pytest.param(IMAGE / 255, 1, 1, id="float64, 0..1, range 1"),
        pytest.param(IMAGE.astype(np.int64) * 4, 1020, 1020, id="int64, range 1020"),
        pytest.param(
            np.concatenate([IMAGE.astype(np.uint16) * 257, np.full((40, 50, 1), 7, np.uint16)], axis=2),
            None,
            65535,
            id="uint16 RGBA: alpha neither split nor mapped",
        ),
    ],
)
def test_every_dtype_and_range_splits_as_the_0_255_image(image, data_range, scale):
    # Each image here is IMAGE on another range, exactly so once mapped: the split is IMAGE's, mapped back.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cartoon, texture = tvsplit.split(image, LAM, data_range=data_range)
        plane = tvsplit.cartoon(image[:, :, 1], LAM, data_range=data_range)
    for got, expected in zip((cartoon, texture), EXPECTED):
        assert np.array_equal(bits(got), bits(back(expected, scale) if scale != 255 else expected))
    assert np.array_equal(bits(plane), bits(cartoon[:, :, 1].copy()))


def test_bool_is_a_range_of_one():
    mask = IMAGE[:, :, 0] > 128
    expected = tvsplit.split(mask.astype(np.uint8) * 255, LAM)
    for got, e in zip(tvsplit.split(mask, LAM), expected):
        assert np.array_equal(bits(got), bits(back(e, 1)))


def test_float_in_0_1_with_no_range_runs_on_the_0_255_scale_and_warns():
    image = IMAGE / 255
    with pytest.warns(UserWarning, match=r"data_range=1\b.*data_range=255") as caught:
        cartoon, texture = tvsplit.split(image, LAM)
    assert len(caught) == 1 and caught[0].filename == __file__  # the caller's line
    for got, expected in zip((cartoon, texture), tvsplit.split(image, LAM, data_range=255)):
        assert np.array_equal(bits(got), bits(expected))
    with pytest.warns(UserWarning, match="tvsplit.cartoon") as caught:
        tvsplit.cartoon(image[:, :, 0].astype(np.float32), LAM)
    assert len(caught) == 1 and caught[0].filename == __file__


def with_corner(image, value):
    image[0, 0, 0] = value
    return image


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: tvsplit.split(IMAGE / 255, LAM, data_range=1), id="float 0..1, range 1"),
        pytest.param(lambda: tvsplit.split(IMAGE / 255, LAM, data_range=255), id="float 0..1, range 255"),
        pytest.param(lambda: tvsplit.split(with_corner(IMAGE / 255, 1.01), LAM), id="float, one sample above 1"),
        pytest.param(lambda: tvsplit.split(with_corner(IMAGE / 255, -0.01), LAM), id="float, one sample below 0"),
        pytest.param(lambda: tvsplit.split((IMAGE > 128).astype(np.uint8), LAM), id="uint8 of 0 and 1"),
        pytest.param(lambda: tvsplit.split(IMAGE > 128, LAM), id="bool"),
        pytest.param(lambda: tvsplit.split(np.ones((4, 5), np.uint16), LAM), id="uint16"),
        pytest.param(lambda: tvsplit.cartoon(IMAGE[:, :, 0] / 255, LAM, data_range=1), id="cartoon, range 1"),
        pytest.param(
            lambda: tvsplit.split(
                np.concatenate([IMAGE, np.zeros((40, 50, 1), np.uint8)], axis=2).astype(np.float32), LAM
            ),
            id="float RGBA whose alpha lies in 0..1",
        ),
    ],
)
def test_no_warning_elsewhere(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call()


def test_refused_arguments_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="lam"):
            tvsplit.split(IMAGE / 255, -1)
        with pytest.raises(ValueError, match="iterations"):
            tvsplit.cartoon(IMAGE[:, :, 0] / 255, LAM, iterations=-1)


@pytest.mark.parametrize(
    "data_range, error",
    [
        (0, ValueError),
        (-1, ValueError),
        (math.nan, ValueError),
        (math.inf, ValueError),
        (1e-50, ValueError),  # 0 in single precision
        (1e39, ValueError),  # infinite in single precision
        (10**400, ValueError),  # beyond any double
        ("1", TypeError),
        (True, TypeError),
    ],
)
def test_bad_ranges(data_range, error):
    for call in (tvsplit.split, tvsplit.cartoon):
        with pytest.raises(error, match="data_range"):
            call(IMAGE[:, :, 0], LAM, data_range=data_range)


@pytest.mark.parametrize("lam", [10**400, -(10**400), Fraction(10**400)])
def test_a_lambda_beyond_any_double_is_a_value_error(lam):
    with pytest.raises(ValueError, match="lam"):
        tvsplit.split(IMAGE, lam)
    with pytest.raises(ValueError, match="tau"):
        tvsplit.cartoon(IMAGE[:, :, 0], LAM, tau=lam)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda a: tvsplit.split(a, LAM), id="split"),
        pytest.param(lambda a: tvsplit.cartoon(a, LAM), id="cartoon"),
        pytest.param(lambda a: tvsplit.write_png("never-written.png", a), id="write_png"),
    ],
)
def test_a_masked_array_is_refused(call, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    masked = np.ma.masked_greater(IMAGE[:, :, 0], 200)
    assert masked.mask.any()
    with pytest.raises(TypeError, match=r"masked array.*filled"):
        call(masked)
    assert list(tmp_path.iterdir()) == []


# write_png's data_range: the samples of a range mapped back onto the file's depth.

SCENE = photo_like(70, 60, 3, seed=8)


def tool_files(run_tool, image, tmp_path):
    tvsplit.write_png(tmp_path / "input.png", image)
    return run_tool(tmp_path / "input.png", LAM)


def written(path, array, **kwargs):
    tvsplit.write_png(path, array, **kwargs)
    return path.read_bytes()


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize(
    "on_range, split_range, write_range",
    [
        # the 8-bit image on other ranges, each mapping onto 0..255 exactly
        pytest.param(lambda x: x, None, None, id="uint8"),
        pytest.param(lambda x: x / 255, 1, 1, id="float64 in 0..1"),
        pytest.param(lambda x: (x / 255).astype(np.float32), 1, 1, id="float32 in 0..1"),
        pytest.param(lambda x: x.astype(np.uint16) * 257, None, 65535, id="uint16: results on 0..65535"),
        pytest.param(lambda x: x.astype(np.int64) * 4, 1020, 1020, id="int64, range 1020"),
        pytest.param(lambda x: x.astype(np.float64) * 4, 1020, 1020, id="float64, range 1020"),
        pytest.param(lambda x: x / np.float32(2), 127.5, 127.5, id="float32, range 127.5"),
    ],
)
def test_split_then_write_on_a_range_gives_the_tools_bytes(
    on_range, split_range, write_range, channels, run_tool, tmp_path
):
    # Bytes, not only pixels: the same samples make the same file. The texture holds many exact halves (127.5
    # where the cartoon keeps the input, 25.5, 76.5, ...), each mapped to the range and back.
    image = SCENE if channels == 3 else photo_like(70, 60, channels, seed=9)
    expected = tool_files(run_tool, image, tmp_path)
    cartoon, texture = tvsplit.split(on_range(image), LAM, data_range=split_range)
    got = tuple(
        written(tmp_path / f"{name}.png", result, data_range=write_range)
        for name, result in (("c", cartoon), ("t", texture))
    )
    assert got == expected


@pytest.mark.parametrize("data_range", [1, 65535, 4095, 1020, 12.5, 100, 0.3])
def test_floats_next_to_every_half_come_back_as_their_0_255_values_round(data_range, tmp_path):
    # Every float32 r within 40 steps of each half and whole number of 0..256, mapped to the range as split maps
    # its results, is written as r itself rounds (halves up), except a float that the mapping merges with the
    # half above it (it cannot be told from the half): none of the halves themselves.
    centres = np.arange(0, 513, dtype=np.float32) / np.float32(2)
    steps = np.arange(-40, 41)
    r = np.array([[np.float32(c)] for c in centres], dtype=np.float32)
    r = np.repeat(r, steps.size, axis=1)
    for j, step in enumerate(steps):
        column = r[:, j]
        for _ in range(abs(step)):
            column = np.nextafter(column, np.float32(np.inf if step > 0 else -np.inf))
        r[:, j] = column
    mapped = (r * np.float32(data_range)) / np.float32(255)
    decoded = tvsplit.read_png(written(tmp_path / "x.png", mapped, data_range=data_range) and tmp_path / "x.png")
    stored = decoded[:, :, 0].astype(np.int64)
    expected = np.clip(np.floor(r.astype(np.float64) + 0.5), 0, 255)
    halves = (np.arange(1, 256, dtype=np.float32) - np.float32(0.5)) * np.float32(data_range) / np.float32(255)
    merged = np.isin(mapped, halves) & (np.floor(r.astype(np.float64) + 0.5) != r.astype(np.float64) + 0.5)
    assert np.array_equal(stored[~merged], expected[~merged])
    exact_halves = r == np.floor(r) + np.float32(0.5)
    assert not merged[exact_halves].any() and np.array_equal(stored[exact_halves], expected[exact_halves])
    assert merged.sum() <= 0.01 * merged.size, merged.sum()


@pytest.mark.parametrize(
    "array, data_range, samples, bit_depth",
    [
        (
            np.array([[0.0, 0.49999999999, 0.5, 127.49999999999, 254.5, 300.0, np.nan]]),
            None,
            [0, 0, 1, 127, 255, 255, 0],
            8,
        ),  # float64 rounded from its own value, not from a float32
        (np.array([[0.0, 0.25, 0.5, 1.0, 2.0]], np.float32), 1, [0, 64, 128, 255, 255], 8),
        (np.array([[False, True]]), None, [0, 255], 8),
        (np.array([[0, 1, 50, 100, 101]], np.uint8), 100, [0, 3, 128, 255, 255], 8),  # 2.55 and 127.5 round up
        (np.array([[0, 1, 2048, 4095, 9000]], np.uint16), 4095, [0, 16, 32776, 65535, 65535], 16),
        (np.array([[0, 1, 65535]], np.uint16), None, [0, 1, 65535], 16),
        (np.array([[0, 1, 255]], np.uint8), None, [0, 1, 255], 8),
    ],
)
def test_write_png_maps_each_range_onto_the_files_depth(array, data_range, samples, bit_depth, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tvsplit.write_png(tmp_path / "x.png", array, data_range=data_range)
    decoded, info = decode_png(tmp_path / "x.png")
    assert info["bitdepth"] == bit_depth and decoded[0, :, 0].tolist() == samples


def test_write_png_of_floats_in_0_1_warns_and_keeps_the_0_255_scale(tmp_path):
    image = np.array([[0.0, 0.5, 1.0]])
    with pytest.warns(UserWarning, match="tvsplit.write_png.*data_range=1") as caught:
        tvsplit.write_png(tmp_path / "x.png", image)
    assert len(caught) == 1 and caught[0].filename == __file__
    assert decode_png(tmp_path / "x.png")[0][0, :, 0].tolist() == [0, 1, 1]


@pytest.mark.parametrize(
    "data_range, error", [(0, ValueError), (-2, ValueError), (math.nan, ValueError), ("1", TypeError)]
)
def test_write_png_refuses_bad_ranges(data_range, error, tmp_path):
    with pytest.raises(error, match="data_range"):
        tvsplit.write_png(tmp_path / "x.png", IMAGE, data_range=data_range)
    assert not (tmp_path / "x.png").exists()
