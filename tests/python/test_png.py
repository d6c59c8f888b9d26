"""tvsplit.read_png and tvsplit.write_png, checked against an independent decoder (Debian's python3-png)."""
import errno
import os
import subprocess
import sys

import numpy as np
import pytest

import tvsplit
from support import DATA, PNGSUITE, colours_of, decode_png


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize(
    "name, channels",
    [
        ("basn0g01.png", 1),  # 1-bit grey: 0 and 1 stretched to 0 and 255
        ("basn0g02.png", 1),  # 2-bit grey: times 85
        ("basi0g04.png", 1),  # 4-bit grey, interlaced: times 17
        ("tbbn0g04.png", 1),  # 4-bit grey with tRNS: no alpha channel
        ("basn0g16.png", 1),  # 16-bit grey: the high byte, or whole
        ("basn2c16.png", 3),  # 16-bit RGB
        ("basn3p04.png", 3),  # palette: its entries' colours
        ("basi3p02.png", 3),  # 2-bit palette, interlaced
        ("tbbn3p08.png", 3),  # palette with tRNS: no alpha channel
        ("basn4a16.png", 2),  # 16-bit grey with alpha: alpha kept
        ("basn6a08.png", 4),  # RGBA
        ("basi2c08.png", 3),  # interlaced RGB
    ],
)
def test_read_png_gives_the_files_colours_in_row_column_channel_order(name, channels, depth):
    expected = colours_of(PNGSUITE / name, depth)
    image = tvsplit.read_png(PNGSUITE / name, depth=depth)
    assert image.dtype == (np.uint8 if depth == 8 else np.uint16)
    assert np.moveaxis(image, -1, 0).flags.c_contiguous  # planar, as decoded
    assert image.shape[2] == channels
    assert np.array_equal(image, expected)


def test_read_png_keeps_the_samples_of_8_bit_files(tmp_path):
    image = np.random.default_rng(3).integers(0, 256, size=(6, 5, 3)).astype(np.uint8)
    tvsplit.write_png(tmp_path / "rgb.png", image)
    assert np.array_equal(tvsplit.read_png(tmp_path / "rgb.png"), image)
    assert np.array_equal(tvsplit.read_png(tmp_path / "rgb.png", depth=16), image.astype(np.uint16) * 257)


@pytest.mark.parametrize("depth", [0, 12, 32, True, "16", 16.0 + 0.5])
def test_read_png_refuses_other_depths(depth):
    with pytest.raises(ValueError, match="depth must be 8 or 16"):
        tvsplit.read_png(PNGSUITE / "basn0g08.png", depth=depth)


@pytest.mark.parametrize("shape", [(7, 9), (7, 9, 2), (7, 9, 3), (5, 6, 4), (1, 1, 3), (33, 1, 4)])
def test_uint16_arrays_round_trip_as_16_bit_files(shape, tmp_path):
    image = np.random.default_rng(11).integers(0, 65536, size=shape).astype(np.uint16)
    image.flat[:2] = (65535, 0)
    tvsplit.write_png(tmp_path / "x.png", image)
    decoded, info = decode_png(tmp_path / "x.png")
    assert (info["bitdepth"], info["interlace"]) == (16, 1)
    assert np.array_equal(decoded, image.reshape(decoded.shape))
    back = tvsplit.read_png(tmp_path / "x.png", depth=16)
    assert back.dtype == np.uint16 and np.array_equal(back, image.reshape(decoded.shape))
    assert np.array_equal(
        tvsplit.read_png(tmp_path / "x.png"), (image >> 8).astype(np.uint8).reshape(decoded.shape)
    )
    # Any layout and byte order writes the same file.
    tvsplit.write_png(tmp_path / "big_endian.png", np.asfortranarray(image.astype(">u2")))
    assert (tmp_path / "big_endian.png").read_bytes() == (tmp_path / "x.png").read_bytes()


@pytest.mark.parametrize(
    "shape, planes, greyscale, alpha",
    [
        ((7, 9), 1, True, False),  # 2-D: grey
        ((7, 9, 1), 1, True, False),
        ((7, 9, 2), 2, True, True),
        ((7, 9, 3), 3, False, False),
        ((7, 9, 4), 4, False, True),
        ((1, 1, 3), 3, False, False),  # one pixel: most Adam7 passes empty
        ((1, 33), 1, True, False),  # one row
        ((33, 1, 4), 4, False, True),  # one column
    ],
)
def test_write_read_round_trip(shape, planes, greyscale, alpha, tmp_path):
    image = np.random.default_rng(5).integers(0, 256, size=shape).astype(np.uint8)
    tvsplit.write_png(tmp_path / "x.png", image)
    decoded, info = decode_png(tmp_path / "x.png")
    assert (info["bitdepth"], info["planes"], info["greyscale"], info["alpha"]) == (8, planes, greyscale, alpha)
    assert info["interlace"] == 1  # Adam7
    assert np.array_equal(decoded, image.reshape(decoded.shape))
    assert np.array_equal(tvsplit.read_png(tmp_path / "x.png"), image.reshape(decoded.shape))


def test_float_samples_are_rounded_halves_up_and_clamped(tmp_path):
    rows = [
        (-0.7, 0),  # below the range
        (0.49999997, 0),  # the float just below a half
        (0.5, 1),  # halves go up
        (1.5, 2),
        (2.5, 3),  # up, not to even
        (127.5, 128),  # the texture of a sample with no texture
        (254.49998, 254),
        (254.5, 255),
        (255.4, 255),
        (300.0, 255),  # above the range
        (np.inf, 255),
        (-np.inf, 0),
        (np.nan, 0),
    ]
    samples = np.array([[v for v, _ in rows]], dtype=np.float32)
    tvsplit.write_png(tmp_path / "f.png", samples)
    decoded, _ = decode_png(tmp_path / "f.png")
    assert decoded[0, :, 0].tolist() == [b for _, b in rows]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(np.asfortranarray, id="fortran order"),
        pytest.param(lambda a: np.flip(np.flip(a).copy()), id="negative strides"),
        pytest.param(lambda a: np.repeat(a, 2, axis=1)[:, ::2], id="every other column"),
        pytest.param(lambda a: a.astype(">f4"), id="big-endian float32"),
    ],
)
def test_every_layout_writes_the_same_bytes(make, tmp_path):
    image = np.random.default_rng(6).uniform(-10, 270, size=(21, 17, 3)).astype(np.float32)
    tvsplit.write_png(tmp_path / "packed.png", image)
    tvsplit.write_png(tmp_path / "other.png", make(image))
    assert (tmp_path / "packed.png").read_bytes() == (tmp_path / "other.png").read_bytes()


def test_paths_as_str_bytes_and_pathlib(tmp_path):
    image = np.arange(12, dtype=np.uint8).reshape(3, 4)
    for path in (str(tmp_path / "s.png"), os.fsencode(tmp_path / "b.png"), tmp_path / "p.png"):
        tvsplit.write_png(path, image)
        assert np.array_equal(tvsplit.read_png(path)[:, :, 0], image)


def test_standard_streams(tmp_path):
    # "-" is standard output for write_png, after whatever Python printed, and standard input for read_png.
    image = np.random.default_rng(7).integers(0, 256, size=(5, 6, 3)).astype(np.uint8)
    tvsplit.write_png(tmp_path / "file.png", image)
    np.save(tmp_path / "image.npy", image)
    writer = "import sys, numpy, tvsplit; print('first'); tvsplit.write_png('-', numpy.load(sys.argv[1]))"
    out = subprocess.run([sys.executable, "-c", writer, tmp_path / "image.npy"], capture_output=True, check=True)
    assert out.stdout == b"first\n" + (tmp_path / "file.png").read_bytes()
    reader = "import sys, numpy, tvsplit; numpy.save(sys.argv[1], tvsplit.read_png('-'))"
    with open(tmp_path / "file.png", "rb") as stdin:
        subprocess.run([sys.executable, "-c", reader, tmp_path / "read.npy"], stdin=stdin, check=True)
    assert np.array_equal(np.load(tmp_path / "read.npy"), image)


@pytest.fixture
def bad_files(tmp_path):
    good = (PNGSUITE / "basn2c08.png").read_bytes()
    files = {
        "empty": b"",
        "truncated": good[: len(good) // 2],
        "text": b"not a PNG at all\n",
        "corrupt": (PNGSUITE / "xcrn0g04.png").read_bytes(),
        "hostile": (DATA / "hostile" / "header_grey8_100000x100000.png").read_bytes(),
    }
    for name, content in files.items():
        (tmp_path / f"{name}.png").write_bytes(content)
    return tmp_path


@pytest.mark.parametrize(
    "name, error, code",
    [
        ("missing.png", FileNotFoundError, errno.ENOENT),
        ("", IsADirectoryError, errno.EISDIR),  # the folder itself
        ("empty.png", OSError, None),
        ("truncated.png", OSError, None),
        ("text.png", OSError, None),
        ("corrupt.png", OSError, None),  # a bad chunk checksum
        ("hostile.png", OSError, None),  # claims 10^10 pixels in a few hundred bytes: refused, not a MemoryError
    ],
)
def test_unreadable_files_raise_oserror_naming_them(bad_files, name, error, code):
    path = str(bad_files / name)
    with pytest.raises(error) as caught:
        tvsplit.read_png(path)
    assert type(caught.value) is not MemoryError
    assert path in str(caught.value)
    assert caught.value.errno == code


def test_failed_writes_raise_oserror_naming_the_file(tmp_path):
    image = np.zeros((4, 4), dtype=np.uint8)
    missing = tmp_path / "no" / "such" / "folder.png"
    with pytest.raises(FileNotFoundError) as caught:
        tvsplit.write_png(missing, image)
    assert caught.value.filename == str(missing)
    with pytest.raises(IsADirectoryError):
        tvsplit.write_png(tmp_path, image)
    if os.path.exists("/dev/full"):
        with pytest.raises(OSError) as caught:
            tvsplit.write_png("/dev/full", image)
        assert caught.value.errno == errno.ENOSPC and "/dev/full" in str(caught.value)


SIZE_LIMIT_CHILD = r"""
import resource, sys
import numpy as np
import tvsplit

resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
noise = np.random.default_rng(9).integers(0, 256, size=(64, 64, 3)).astype(np.uint8)  # about 12 KB of PNG
try:
    tvsplit.write_png(sys.argv[1], noise)
except OSError as error:
    print(error.errno, error.filename)
"""


def test_a_write_beyond_the_file_size_limit_keeps_the_old_file(tmp_path):
    target = tmp_path / "kept.png"
    tvsplit.write_png(target, np.zeros((2, 2), np.uint8))
    before = target.read_bytes()
    child = subprocess.run([sys.executable, "-c", SIZE_LIMIT_CHILD, target], capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [str(errno.EFBIG), str(target)]
    assert target.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.png"]  # no temporary file left


@pytest.mark.parametrize(
    "array, error",
    [
        (np.zeros((4, 4), dtype=np.uint32), TypeError),  # only uint8, uint16, floats and bool are written
        (np.zeros((4, 4), dtype=np.int16), TypeError),
        (np.zeros((4, 4), dtype=complex), TypeError),
        (np.zeros(4, dtype=np.uint8), ValueError),  # 1-D
        (np.zeros((4, 4, 5), dtype=np.uint8), ValueError),  # five channels
        (np.zeros((4, 4, 0), dtype=np.uint8), ValueError),
        (np.zeros((0, 4), dtype=np.uint8), ValueError),  # empty
        (np.zeros((2, 2, 2, 2), dtype=np.float32), ValueError),
        (np.broadcast_to(np.uint8(0), (1, 1_000_001)), ValueError),  # beyond libpng's side limit
    ],
)
def test_bad_arrays_are_refused_before_any_file_is_made(array, error, tmp_path):
    with pytest.raises(error):
        tvsplit.write_png(tmp_path / "x.png", array)
    assert not (tmp_path / "x.png").exists()


def test_a_path_with_a_null_byte_is_refused(tmp_path):
    with pytest.raises(ValueError, match="null"):
        tvsplit.write_png(str(tmp_path / "a.png") + "\0b", np.zeros((2, 2), np.uint8))
    with pytest.raises(ValueError, match="null"):
        tvsplit.read_png(str(PNGSUITE / "basn0g08.png") + "\0")
    assert not (tmp_path / "a.png").exists()


MEMORY_CHILD = r"""
import resource, sys
import numpy as np
import tvsplit

def limit_address_space(extra):
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[0])
    size = pages * resource.getpagesize() + extra
    resource.setrlimit(resource.RLIMIT_AS, (size, size))

image = np.broadcast_to(np.uint8(7), (8000, 8000))  # 64 MB of samples held in one byte
tvsplit.write_png(sys.argv[1], image)
limit_address_space(32 << 20)
outcomes = []
for name, call in [
    ("read_png", lambda: tvsplit.read_png(sys.argv[1])),
    ("split", lambda: tvsplit.split(image, 0.5)),
    ("cartoon", lambda: tvsplit.cartoon(image, 0.5)),
    ("write_png", lambda: tvsplit.write_png(sys.argv[1] + ".out.png", image)),
]:
    try:
        call()
        outcomes.append(name + " ran")
    except MemoryError:
        outcomes.append(name + " MemoryError")
print(";".join(outcomes))
"""


def test_out_of_memory_is_a_memory_error(tmp_path):
    # In a child whose address space leaves 32 MB free, every call on a 64-megapixel image fails with
    # MemoryError, and the process lives on to say so.
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, tmp_path / "big.png"], capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "read_png MemoryError;split MemoryError;cartoon MemoryError;write_png MemoryError"


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_every_compression_writes_the_same_pixels(tmp_path, dtype):
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:300, 0:400]
    ramp = ((x + 2 * y) % 256 + rng.integers(0, 3, x.shape)).clip(0, 255)
    image = np.stack([ramp, ramp[::-1], ramp[:, ::-1]], axis=2)
    image = (image * 257).astype(dtype) if dtype == np.uint16 else image.astype(dtype)
    files = {}
    for how in ("default", "fast", "small"):
        tvsplit.write_png(tmp_path / f"{how}.png", image, compression=how)
        files[how] = (tmp_path / f"{how}.png").read_bytes()
        pixels, info = decode_png(files[how])
        assert info["bitdepth"] == (16 if dtype == np.uint16 else 8)
        assert np.array_equal(pixels, image.round().astype(pixels.dtype)), how
    assert files["fast"] != files["small"]  # the other levels find other matches on these ramps
    tvsplit.write_png(tmp_path / "plain.png", image)
    assert (tmp_path / "plain.png").read_bytes() == files["default"]
    with pytest.raises(ValueError, match="compression"):
        tvsplit.write_png(tmp_path / "bad.png", image, compression="best")
