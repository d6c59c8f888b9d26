"""png_accept.py image.png pixels.raw filtered_size [16]: exit status 0 when python3's zlib inflates the image's
IDAT stream (checking its Adler-32) to filtered_size bytes (any size for "-") and PIL decodes the file to
exactly the interleaved 8-bit pixels of pixels.raw. With 16, pixels.raw holds big-endian 16-bit samples: PIL
must give a grey image's values whole, and the high bytes of a file with several channels (which it reduces to
8 bits)."""
import struct
import sys
import zlib

from PIL import Image


def pil_pixels(im, sixteen):
    """What PIL decodes, as the bytes pixels.raw holds (16-bit grey: big-endian samples)."""
    if sixteen and im.mode.startswith("I"):
        return b"".join(v.to_bytes(2, "big") for v in im.getdata())
    return im.tobytes()


def main(png_path, raw_path, filtered_size, sixteen=False):
    with open(png_path, "rb") as f:
        data = f.read()
    idat = b""
    at = 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        if data[at + 4 : at + 8] == b"IDAT":
            idat += data[at + 8 : at + 8 + length]
        at += 12 + length
    stream = zlib.decompress(idat)
    if filtered_size != "-" and len(stream) != int(filtered_size):
        print(f"{png_path}: zlib gives {len(stream)} bytes, not {filtered_size}")
        return 1
    with Image.open(png_path) as im:
        im.load()
        pixels = pil_pixels(im, sixteen)
    with open(raw_path, "rb") as f:
        expected = f.read()
    if sixteen and not im.mode.startswith("I"):
        expected = expected[0::2]  # PIL keeps the high byte of each sample
        if im.mode == "RGBA" and len(pixels) == 2 * len(expected):  # and shows grey and alpha as RGBA
            pairs = zip(expected[0::2], expected[1::2])
            expected = bytes(b for grey, alpha in pairs for b in (grey, grey, grey, alpha))
    if pixels != expected:
        print(f"{png_path}: PIL decodes other pixels (mode {im.mode}, {len(pixels)} bytes)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:] == ["16"]))
