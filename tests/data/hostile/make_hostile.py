#!/usr/bin/python3
"""Writes the files of this folder: tiny PNGs whose header claims an enormous image, and one valid image
with a compressed text that inflates far beyond any real one.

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


def png(width, height, bit_depth, colour_type, interlace, rows_of_data):
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, interlace)
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    row = b"\x00" + bytes((width * channels * bit_depth + 7) // 8)
    idat = zlib.compress(row * rows_of_data, 9)
    plte = chunk(b"PLTE", bytes(3 * 2)) if colour_type == 3 else b""
    return SIGNATURE + chunk(b"IHDR", ihdr) + plte + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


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

if __name__ == "__main__":
    for name, data in FILES.items():
        with open(name, "wb") as f:
            f.write(data)
