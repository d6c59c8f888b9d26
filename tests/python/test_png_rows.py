"""_core.PngRowReader and _core.write_png_rows: a PNG read and written a band of rows at a time, against the
whole-image read_png and write_png and against the tool's files."""
import os

import numpy as np
import pytest

import tvsplit
from tvsplit import _core
from support import PNGSUITE, photo_like


def tool_input(path, depth):
    """The tool's input as read_png gives it: the processed channels as float32 on 0..255."""
    image = tvsplit.read_png(path, depth=depth)
    image = image[:, :, : _core.processed_channels(image.shape[2])]
    if depth == 16:
        return image.astype(np.float32) / np.float32(257)
    return image.astype(np.float32)


def read_by_rows(path, depth, chunk):
    with _core.PngRowReader(path, depth) as reader:
        blocks = []
        while True:
            block = reader.read(chunk)
            assert block.dtype == np.float32
            assert block.shape[1:] == (reader.width, reader.channels)
            if block.shape[0] == 0:
                break
            assert block.shape[0] == chunk or sum(len(b) for b in blocks) + len(block) == reader.height
            blocks.append(block)
        assert reader.read(chunk).shape[0] == 0
        return np.concatenate(blocks), (reader.height, reader.width, reader.channels)


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize(
    "name",
    [
        "basn0g01.png",  # 1-bit grey, stretched
        "basi0g04.png",  # 4-bit grey, interlaced
        "basn0g16.png",  # 16-bit grey
        "basn2c16.png",  # 16-bit RGB
        "basn3p04.png",  # palette
        "basi3p02.png",  # palette, interlaced
        "tbbn3p08.png",  # palette with tRNS
        "basn4a16.png",  # grey and alpha: alpha dropped
        "basn6a08.png",  # RGBA: alpha dropped
        "basi6a16.png",  # 16-bit RGBA, interlaced
    ],
)
def test_the_row_reader_gives_the_tools_input(name, depth):
    expected = tool_input(PNGSUITE / name, depth)
    for chunk in (1, 7, expected.shape[0]):
        rows, shape = read_by_rows(PNGSUITE / name, depth, chunk)
        assert shape == expected.shape
        assert np.array_equal(rows.view(np.uint32), expected.view(np.uint32))


def same_error(call, path):
    """The exception read_png raises for path, and the one call raises: the same type and text."""
    with pytest.raises(Exception) as whole:
        tvsplit.read_png(path)
    with pytest.raises(Exception) as by_rows:
        call(path)
    assert type(by_rows.value) is type(whole.value)
    assert str(by_rows.value) == str(whole.value)


def test_the_row_reader_raises_as_read_png_does(tmp_path):
    bytes_ = (PNGSUITE / "basn2c08.png").read_bytes()
    (tmp_path / "cut.png").write_bytes(bytes_[: len(bytes_) // 2])
    corrupt = bytearray(bytes_)
    corrupt[len(bytes_) // 2] ^= 0x40  # inside the image data: its CRC fails at the rows that hold it
    (tmp_path / "corrupt.png").write_bytes(bytes(corrupt))
    (tmp_path / "text.png").write_text("no PNG")
    for path in [tmp_path / "missing.png", tmp_path / "cut.png", tmp_path / "text.png", PNGSUITE / "xcrn0g04.png"]:
        same_error(lambda p: _core.PngRowReader(p), path)
    same_error(lambda p: read_by_rows(p, 8, 1), tmp_path / "corrupt.png")
    with pytest.raises(ValueError, match="depth must be 8 or 16"):
        _core.PngRowReader(PNGSUITE / "basn0g08.png", depth=12)
    reader = _core.PngRowReader(PNGSUITE / "basn0g08.png")
    reader.close()
    with pytest.raises(ValueError, match="closed"):
        reader.read(1)


def fetch_from(image, calls=None):
    def fetch(first, end, step):
        if calls is not None:
            calls.append((first, end, step))
        return image[first:end:step]

    return fetch


@pytest.mark.parametrize("compression", ["default", "fast", "small"])
@pytest.mark.parametrize("depth, channels, shape", [(8, 3, (300, 270)), (16, 1, (97, 133)), (8, 1, (1, 1))])
def test_write_png_rows_writes_the_bytes_of_write_png(tmp_path, compression, depth, channels, shape):
    image = photo_like(shape[0], shape[1], channels)
    if depth == 16:
        image = image.astype(np.uint16) * 257 + np.arange(image.size, dtype=np.uint16).reshape(image.shape) % 251
    tvsplit.write_png(tmp_path / "whole.png", image, compression=compression)
    calls = []
    _core.write_png_rows(
        tmp_path / "rows.png", shape[1], shape[0], channels, depth, fetch_from(image, calls), compression
    )
    assert (tmp_path / "rows.png").read_bytes() == (tmp_path / "whole.png").read_bytes()
    # The rows are asked for pass by pass, with Adam7's steps.
    assert {step for _, _, step in calls} <= {1, 2, 4, 8}
    assert all(0 <= first < end <= shape[0] for first, end, _ in calls)


@pytest.mark.parametrize("depth", [8, 16])
def test_write_png_rows_of_the_split_writes_the_tools_cartoon(tmp_path, run_tool, depth):
    image = photo_like(90, 120, 3, seed=4)
    tvsplit.write_png(tmp_path / "input.png", image)
    cartoon, _ = tvsplit.split(image, 0.5, dtype=np.uint8 if depth == 8 else np.uint16)
    _core.write_png_rows(tmp_path / "cartoon.png", 120, 90, 3, depth, fetch_from(cartoon))
    tool_cartoon, _ = run_tool(tmp_path / "input.png", 0.5, "--depth", str(depth))
    assert (tmp_path / "cartoon.png").read_bytes() == tool_cartoon


class FetchFailed(Exception):
    pass


@pytest.mark.parametrize("compression", ["default", "fast"])
def test_a_fetch_that_raises_leaves_the_old_file_and_no_temporary(tmp_path, compression):
    image = photo_like(700, 500, 3)
    target = tmp_path / "out.png"
    target.write_bytes(b"old bytes")
    count = 0

    def fetch(first, end, step):
        nonlocal count
        count += 1
        if count == 3:
            raise FetchFailed("no rows today")
        return image[first:end:step]

    with pytest.raises(FetchFailed, match="no rows today"):
        _core.write_png_rows(target, 500, 700, 3, 8, fetch, compression)
    assert count == 3
    assert target.read_bytes() == b"old bytes"
    assert os.listdir(tmp_path) == ["out.png"]


@pytest.mark.parametrize(
    "returned, error",
    [
        (lambda rows: rows.astype(np.uint16), TypeError),  # 16-bit rows for an 8-bit file
        (lambda rows: rows[:, :, :1], ValueError),  # too few channels
        (lambda rows: rows[:-1], ValueError),  # a row short
        (lambda rows: rows.tolist(), TypeError),  # not an array
    ],
)
def test_a_fetch_that_returns_the_wrong_rows_leaves_nothing(tmp_path, returned, error):
    image = photo_like(40, 30, 3)
    with pytest.raises(error):
        _core.write_png_rows(tmp_path / "out.png", 30, 40, 3, 8, lambda a, b, s: returned(image[a:b:s]))
    assert os.listdir(tmp_path) == []


def test_write_png_rows_takes_rows_of_any_strides(tmp_path):
    image = photo_like(50, 60, 3)
    flipped = np.ascontiguousarray(image[::-1, ::-1])[::-1, ::-1]  # negative strides, the same samples
    _core.write_png_rows(tmp_path / "rows.png", 60, 50, 3, 8, fetch_from(flipped))
    tvsplit.write_png(tmp_path / "whole.png", image)
    assert (tmp_path / "rows.png").read_bytes() == (tmp_path / "whole.png").read_bytes()


@pytest.mark.parametrize(
    "width, height, channels, depth, compression",
    [
        (0, 5, 3, 8, "default"),
        (5, 0, 3, 8, "default"),
        (5, 5, 5, 8, "default"),
        (5, 5, 3, 12, "default"),
        (5, 5, 3, 8, "tiny"),
        (True, 5, 3, 8, "default"),
    ],
)
def test_write_png_rows_refuses_bad_arguments(tmp_path, width, height, channels, depth, compression):
    with pytest.raises(ValueError):
        _core.write_png_rows(tmp_path / "out.png", width, height, channels, depth, lambda *a: None, compression)
    assert os.listdir(tmp_path) == []
