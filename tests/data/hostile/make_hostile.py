#!/usr/bin/python3
"""Writes the files of this folder: tiny PNGs whose header claims an enormous image, one valid image with a
compressed text that inflates far beyond any real one, and pairs of files at the bound that the reader sets
on the header (bound_*): a valid image and a header claiming one row too many for the same image data, for
each colour type and bit depth.

Each hostile header is well formed up to its image data, which holds only a few rows: a decoder that trusts
the header allocates every row before it finds the data missing.
"""
import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def text_bomb(megabytes):
    """An 8x1 grey ramp (0, 32, ..., 224) with a zTXt chunk whose text inflates to the given size."""
    ihdr = struct.pack(">IIBBBBB", 8, 1, 8, 0, 0, 0, 0)
    idat = zlib.compress(b"\x00" + bytes(range(0, 256, 32)), 9)
    text = zlib.compress(b"A" * (megabytes << 20), 9)
    ztxt = b"Comment\x00\x00" + text
    return (SIGNATURE + chunk(b"IHDR", ihdr) + chunk(b"zTXt", ztxt) + chunk(b"IDAT", idat) +
            chunk(b"IEND", b""))


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def zero_rows(width, bit_depth, colour_type, rows):
    """The filtered rows of an all-zero image: a filter byte and the packed samples per row, deflated."""
    row = b"\x00" + bytes((width * CHANNELS[colour_type] * bit_depth + 7) // 8)
    return zlib.compress(row * rows, 9)


def png(width, height, bit_depth, colour_type, interlace, rows_of_data, before=b"", after=b"", idat_size=None):
    """A PNG of that header over the image data of rows_of_data zero rows, split into IDAT chunks of idat_size
    bytes when given, with the chunks `before` and `after` around the image data."""
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, interlace)
    data = zero_rows(width, bit_depth, colour_type, rows_of_data)
    size = idat_size or len(data) or 1
    idats = b"".join(chunk(b"IDAT", data[k:k + size]) for k in range(0, len(data), size))
    plte = chunk(b"PLTE", bytes(3 * 2)) if colour_type == 3 else b""
    return SIGNATURE + chunk(b"IHDR", ihdr) + plte + before + idats + after + chunk(b"IEND", b"")


# The reader refuses a header whose rows hold more bytes than the image data can inflate to: deflate turns n
# bytes into at most 1032 * n, and a row holds at least a filter byte and its packed samples.
MAX_INFLATE_RATIO = 1032


def rows_that_fit(width, bit_depth, colour_type, image_data_bytes):
    row_bytes = 1 + width * CHANNELS[colour_type] * bit_depth // 8
    return image_data_bytes * MAX_INFLATE_RATIO // row_bytes


def at_the_bound(kind, bit_depth, colour_type, before=b"", after=b"", idat_size=None):
    """Two files of one image data, 100 zero rows of 768 bytes deflated as far as zlib goes (about three
    quarters of the rows the bound allows: as close as a valid file of this size comes): the valid image, and
    a header claiming one row more than the bound allows for that data."""
    width = 768 * 8 // (CHANNELS[colour_type] * bit_depth)
    rows = 100
    data_bytes = len(zero_rows(width, bit_depth, colour_type, rows))
    over = rows_that_fit(width, bit_depth, colour_type, data_bytes) + 1
    extras = dict(before=before, after=after, idat_size=idat_size)
    return {
        "bound_valid_%s.png" % kind: png(width, rows, bit_depth, colour_type, 0, rows, **extras),
        "bound_over_%s.png" % kind: png(width, over, bit_depth, colour_type, 0, rows, **extras),
    }


def bound_files():
    files = {}
    for colour_type, name, depths in [(0, "grey", (1, 2, 4, 8, 16)), (4, "grey_alpha", (8, 16)),
                                      (2, "rgb", (8, 16)), (3, "palette", (1, 2, 4, 8)),
                                      (6, "rgba", (8, 16))]:
        for depth in depths:
            files.update(at_the_bound("%s%d" % (name, depth), depth, colour_type))
    # Ancillary chunks are no image data, however large: a text before the image data, a private chunk after.
    text = chunk(b"tEXt", b"Comment\x00" + b"x" * 1000)
    private = chunk(b"prVt", bytes(1000))
    files.update(at_the_bound("grey8_ancillary", 8, 0, before=text, after=private))
    # Image data split over many IDAT chunks counts whole.
    files.update(at_the_bound("grey8_split", 8, 0, idat_size=7))
    return files


FILES = {
    # 10^10 grey pixels: 10 GB of rows behind a few hundred bytes.
    "header_grey8_100000x100000.png": png(100000, 100000, 8, 0, 0, 4),
    # At libpng's size limit in both directions, 16-bit RGBA and interlaced: 8 TB of decoded samples.
    "header_rgba16_1000000x1000000_interlaced.png": png(1000000, 1000000, 16, 6, 1, 0),
    # 1-bit samples are unpacked to one byte each: 10^12 bytes of rows from 125 GB of claimed data.
    "header_grey1_1000000x1000000.png": png(1000000, 1000000, 1, 0, 0, 1),
    # One pixel wide and libpng's maximum height: a million row allocations of a few bytes.
    "header_palette1_1x1000000.png": png(1, 1000000, 1, 3, 0, 8),
    # Not a hostile header but a hostile text: 20 KB of zTXt that inflate to 20 MB. The image is valid.
    "text_ztxt_20MB_grey8_8x1.png": text_bomb(20),
}

FILES.update(bound_files())

if __name__ == "__main__":
    for name, data in FILES.items():
        with open(name, "wb") as f:
            f.write(data)
