"""The kind of an image file, as the page names it beside the file's name.

A PNG's kind comes from its header and the chunks before its image data, whatever read_png makes of it:

    grey, 1-bit · grey, 2-bit · grey, 4-bit · grey · grey, 16-bit     colour type 0 (8 bits go unsaid)
    grey + alpha · grey + alpha, 16-bit                              colour type 4
    RGB · RGB, 16-bit                                                colour type 2
    RGBA · RGBA, 16-bit                                              colour type 6
    palette, 16 colours · palette, 16 greys                          colour type 3: the PLTE chunk's entries
                                                                     (greys when every entry is grey)
    ..., with transparency                                           a tRNS chunk (dropped, as alpha is)

Another format is named first, then the kind of picture Pillow decodes: "JPEG, RGB", "TIFF, grey, 16-bit",
"BMP, palette", "JPEG, CMYK".
"""

import struct

from .._images import HEADER_BYTES, PILLOW_NAMES, WIDE_GREY_MODES

PNG_KINDS = {0: "grey", 2: "RGB", 3: "palette", 4: "grey + alpha", 6: "RGBA"}
PILLOW_KINDS = {
    "1": "bilevel",
    "L": "grey",
    "LA": "grey + alpha",
    "La": "grey + alpha",
    "P": "palette",
    "PA": "palette + alpha",
    "RGB": "RGB",
    "RGBA": "RGBA",
    "RGBa": "RGBA",
    "CMYK": "CMYK",
    "YCbCr": "YCbCr",
    "LAB": "Lab",
    "I": "grey, 32-bit",
    "F": "grey, floating point",
    **{mode: "grey, 16-bit" for mode in WIDE_GREY_MODES if mode.startswith("I;16")},
}
MAX_PALETTE_BYTES = 3 * 256
# Chunks looked at before giving up on finding PLTE and tRNS: a hostile file may hold millions of tiny ones.
MAX_CHUNKS = 10_000


def file_kind(path, decoded):
    """(kind, bit depth) of an image file that _images.decode_image has decoded (decoded is its Decoded): the
    bit depth of a PNG's samples, None for the other formats. Of a PNG only the chunk heads after its header
    are read, up to the image data."""
    if decoded.header is None:
        return pillow_kind(decoded.pillow_format, decoded.pillow_mode), None
    with open(path, "rb") as file:
        file.seek(HEADER_BYTES)
        return png_kind(decoded.header, file)


def png_kind(header, file):
    """(kind, bit depth) of the PNG of that header (an _images.PngHeader) whose chunks follow in file."""
    if not header.has_ihdr:
        return "PNG", None
    colour_type = header.colour_type
    chunk, palette, transparency = b"IHDR", None, False
    for _ in range(MAX_CHUNKS):
        if chunk in (b"IDAT", b"IEND", None):  # PLTE and tRNS come before the image data
            break
        chunk, data = next_chunk(file, b"PLTE" if colour_type == 3 else None)
        if chunk == b"PLTE":
            palette = data
        transparency |= chunk == b"tRNS"
    words = [PNG_KINDS.get(colour_type, "PNG")]
    if colour_type == 3 and palette is not None:
        words.append(palette_size(palette))
    elif header.bit_depth != 8:
        words.append(f"{header.bit_depth}-bit")
    if transparency:
        words.append("with transparency")
    return ", ".join(words), header.bit_depth


def next_chunk(file, wanted):
    """(type, data) of the next chunk, its data read (at most a palette's worth) only for the type wanted;
    (None, b"") at the end of the file."""
    head = file.read(8)
    if len(head) < 8:
        return None, b""
    length, chunk = struct.unpack(">I4s", head)
    data = file.read(min(length, MAX_PALETTE_BYTES)) if chunk == wanted else b""
    file.seek(length - len(data) + 4, 1)  # the rest of the data, and the CRC
    return chunk, data


def palette_size(palette):
    """'16 colours', or '16 greys' when every entry is grey."""
    entries = [palette[i : i + 3] for i in range(0, len(palette) - 2, 3)]
    grey = all(red == green == blue for red, green, blue in entries)
    noun = ("grey" if grey else "colour") + ("" if len(entries) == 1 else "s")
    return f"{len(entries)} {noun}"


def pillow_kind(pillow_format, mode):
    """The kind of a picture Pillow decoded, from its names of the format and of the mode."""
    name = PILLOW_NAMES.get(pillow_format, pillow_format)
    return f"{name}, {PILLOW_KINDS.get(mode, mode)}"
