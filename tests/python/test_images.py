"""The readers behind the batch runner and the explorer (tvsplit._images): the PNG header as io_png reads it,
against an independent decoder and on damaged files; one decoding per image; the lists of formats users see."""
import numpy as np
import png
import pytest

import tvsplit
from tvsplit import _images
from support import PNGSUITE

SOUND = sorted(p for p in PNGSUITE.glob("*.png") if not p.name.startswith("x"))


@pytest.mark.parametrize("path", SOUND, ids=lambda p: p.name)
def test_the_header_is_the_one_an_independent_decoder_reads(path):
    reader = png.Reader(filename=str(path))
    reader.preamble()
    header = _images.png_header(path.read_bytes()[: _images.HEADER_BYTES])
    assert header == (
        "ok",
        reader.width,
        reader.height,
        reader.bitdepth,
        reader.color_type,
        reader.interlace,
        True,
    )


@pytest.mark.parametrize(
    "name, status, is_png",
    [
        ("xs1n0g01.png", "not-png", False),  # signature byte 1 MSBit reset
        ("xs2n0g01.png", "not-png", False),  # signature byte 2 is a 'Q'
        ("xs4n0g01.png", "not-png", False),  # signature byte 4 lowercase
        ("xs7n0g01.png", "not-png", False),  # 7th byte a space instead of control-Z
        ("xcrn0g04.png", "not-png", False),  # added cr bytes
        ("xlfn0g04.png", "not-png", False),  # added lf bytes
        ("xhdn0g08.png", "invalid", True),  # incorrect IHDR checksum
        ("xc1n0g08.png", "invalid", True),  # colour type 1
        ("xc9n2c08.png", "invalid", True),  # colour type 9
        ("xd0n2c08.png", "invalid", True),  # bit depth 0
        ("xd3n2c08.png", "invalid", True),  # bit depth 3
        ("xd9n2c08.png", "invalid", True),  # bit depth 99
        ("xdtn0g01.png", "ok", True),  # no image data: the header itself is sound
        ("xcsn0g01.png", "ok", True),  # a wrong image data checksum, after the header
    ],
)
def test_damaged_files_get_the_status_of_their_start(name, status, is_png):
    header = _images.png_header((PNGSUITE / name).read_bytes()[: _images.HEADER_BYTES])
    assert (header.status, header.is_png) == (status, is_png)


@pytest.mark.parametrize(
    "head, status, is_png",
    [
        (b"", "short", False),
        (b"\x89PN", "short", False),
        (b"\x89PNG\r\n\x1a\n", "short", True),
        (b"GIF89a", "not-png", False),
        (b"\x89PNG\r\n\x1a\n\0\0\0\x0dIDAT", "no-ihdr", True),
    ],
)
def test_short_and_other_starts(head, status, is_png):
    header = _images.png_header(head)
    assert (header.status, header.is_png, header.has_ihdr) == (status, is_png, False)
    assert header[1:6] == (0, 0, 0, 0, 0)


SIXTEEN_BIT = [p for p in SOUND if _images.png_header(p.read_bytes()[: _images.HEADER_BYTES]).bit_depth == 16]


@pytest.mark.parametrize("path", SIXTEEN_BIT, ids=lambda p: p.name)
def test_a_16_bit_png_decoded_once_gives_both_depths(path, monkeypatch):
    reads = []
    real_read_png = _images.read_png
    monkeypatch.setattr(_images, "read_png", lambda *a, **k: reads.append(k) or real_read_png(*a, **k))
    decoded = _images.decode_image(path, keep_full_depth=True)
    assert reads == [{"depth": 16}]
    assert np.array_equal(decoded.full_depth, tvsplit.read_png(path, depth=16))
    eight = tvsplit.read_png(path)
    assert decoded.samples.dtype == np.uint8 and np.array_equal(decoded.samples, eight)


def test_other_pngs_are_decoded_once_at_8_bits(monkeypatch):
    reads = []
    real_read_png = _images.read_png
    monkeypatch.setattr(_images, "read_png", lambda *a, **k: reads.append(k) or real_read_png(*a, **k))
    decoded = _images.decode_image(PNGSUITE / "basn3p04.png", keep_full_depth=True)
    assert reads == [{}] and decoded.full_depth is None
    assert decoded.header.colour_type == 3 and decoded.header.bit_depth == 4


def test_a_size_check_refuses_a_png_before_it_is_decoded(monkeypatch):
    monkeypatch.setattr(_images, "read_png", lambda *a, **k: pytest.fail("decoded"))
    seen = []

    def refuse(width, height):
        seen.append((width, height))
        raise ValueError("too large")

    with pytest.raises(ValueError, match="too large"):
        _images.decode_image(PNGSUITE / "basn2c08.png", refuse)
    assert seen == [(32, 32)]


def test_the_lists_users_see_name_every_format_in_order():
    assert _images.format_names() == "PNG, JPEG, TIFF, WebP or BMP"
    assert _images.format_names(last=None) == "PNG, JPEG, TIFF, WebP, BMP"
    assert _images.SUFFIXES == (".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".bmp")
    assert _images.ACCEPT == (
        "image/png,image/jpeg,image/tiff,image/webp,image/bmp,.png,.jpg,.jpeg,.tif,.tiff,.webp,.bmp"
    )
    assert [_images.image_name(n) for n in ("a.PNG", "b.JpEg", "c.tif", "d.gif", "e.png.txt")] == [
        "a",
        "b",
        "c",
        None,
        None,
    ]


def test_the_page_is_served_with_its_list_of_formats():
    from tvsplit.explore.server import static_files

    page = static_files()["index.html"][0].decode()
    assert f'accept="{_images.ACCEPT}"' in page
    assert "or drop a PNG, JPEG, TIFF, WebP or BMP file anywhere on the page" in page
    assert "{{" not in page
