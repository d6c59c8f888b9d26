#!/usr/bin/python3
"""Writes, for each PNG given, the planes that every io_png reader must return, decoded by pypng.

    png_reference.py OUT_DIR FILE.png...

OUT_DIR/FILE.png.ref holds either the line "null" (pypng refuses the file) or the line "image NX NY NC"
followed by, with no separators:
  the NC planes of the general readers (8-bit),
  the 3 planes of the _rgb readers (8-bit),
  the plane of the 8-bit _gray reader,
  the plane of the float _gray reader (little-endian IEEE single precision).
The float general and _rgb readers must give the 8-bit values as floats.

OUT_DIR/FILE.png.colours holds, for the colour readers, "null" or the line "colours NX NY NC BITS" followed by
the NC planes of the image's colours at 16 bits (little-endian): a palette's entries (one grey plane when every
entry is grey), 1-, 2- and 4-bit grey stretched to 8 bits, 8-bit samples times 257, 16-bit samples as stored;
an alpha plane only where the file has an alpha channel. BITS is 16 for a 16-bit file, 8 otherwise (its
samples are then multiples of 257).

pypng shares no code with libpng. Its raw reader gives samples at the file's bit depth, palette images as
indices, and ignores transparency, gamma and significant bits, as io_png does.
"""
import os
import struct
import sys

import png


def planes_of(width, height, nc, rows, bitdepth):
    """One plane per channel; 16-bit samples keep their high byte, lower depths their small values."""
    shift = 8 if bitdepth == 16 else 0
    planes = [bytearray(width * height) for _ in range(nc)]
    for y, row in enumerate(rows):
        for x in range(width):
            for c in range(nc):
                planes[c][y * width + x] = row[x * nc + c] >> shift
    return planes


def grey_u8(r, g, b):
    # BT.709 weights in 15-bit fixed point, truncated.
    return [(6969 * rv + 23434 * gv + 2365 * bv) >> 15 for rv, gv, bv in zip(r, g, b)]


def grey_f32(r, g, b):
    # Python floats are doubles: red and green products summed first, then blue; struct rounds to single.
    values = [(rv * 0.212671 + gv * 0.71516) + bv * 0.072169 for rv, gv, bv in zip(r, g, b)]
    return struct.pack("<%df" % len(values), *values)


def reference(path):
    try:
        width, height, rows, info = png.Reader(filename=path).read()
        rows = [list(row) for row in rows]
    except Exception:  # pypng raises several kinds of error for bad files; any of them means "refused"
        return b"null\n"
    nc = info["planes"]
    planes = planes_of(width, height, nc, rows, info["bitdepth"])
    colour = planes[:3] if nc >= 3 else [planes[0]] * 3  # alpha dropped, grey (or indices) copied
    if nc >= 3:
        gu8, gf32 = bytes(grey_u8(*colour)), grey_f32(*colour)
    else:  # a single plane reaches the grey readers unchanged, not weighted
        gu8, gf32 = bytes(planes[0]), struct.pack("<%df" % len(planes[0]), *planes[0])
    out = b"image %d %d %d\n" % (width, height, nc)
    return out + b"".join(planes) + b"".join(colour) + gu8 + gf32


def colours(path):
    """The colours of the file as pypng reads its samples and palette, mapped by the PNG rules."""
    try:
        reader = png.Reader(filename=path)
        width, height, rows, info = reader.read()
        rows = [list(row) for row in rows]
        palette = [entry[:3] for entry in reader.palette()] if reader.color_type == 3 else None
    except Exception:  # refused, as above
        return b"null\n"
    nc, bits = info["planes"], info["bitdepth"]
    pixels = [row[x * nc : (x + 1) * nc] for row in rows for x in range(width)]
    if palette is not None:
        grey = all(r == g == b for r, g, b in palette)
        pixels = [palette[p[0]][:1] if grey else palette[p[0]] for p in pixels]
        nc, bits = 1 if grey else 3, 8
    elif bits < 8:
        stretch = 255 // (2**bits - 1)  # 255, 85, 17
        pixels = [[v * stretch for v in p] for p in pixels]
        bits = 8
    if bits == 8:
        pixels = [[v * 257 for v in p] for p in pixels]
    planes = [struct.pack("<%dH" % len(pixels), *(p[c] for p in pixels)) for c in range(nc)]
    return b"colours %d %d %d %d\n" % (width, height, nc, bits) + b"".join(planes)


def main():
    out_dir, files = sys.argv[1], sys.argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    for path in files:
        with open(os.path.join(out_dir, os.path.basename(path) + ".ref"), "wb") as f:
            f.write(reference(path))
        with open(os.path.join(out_dir, os.path.basename(path) + ".colours"), "wb") as f:
            f.write(colours(path))


if __name__ == "__main__":
    main()
