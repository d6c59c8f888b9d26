"""png_accept.py image.png pixels.raw filtered_size: exit status 0 when python3's zlib inflates the image's
IDAT stream (checking its Adler-32) to filtered_size bytes and PIL decodes the file to exactly the interleaved
8-bit pixels of pixels.raw."""
import struct
import sys
import zlib

from PIL import Image


def main(png_path, raw_path, filtered_size):
    with open(png_path, "rb") as f:
        data = f.read()
    idat = b""
    at = 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        if data[at + 4:at + 8] == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    stream = zlib.decompress(idat)
    if len(stream) != filtered_size:
        print(f"{png_path}: zlib gives {len(stream)} bytes, not {filtered_size}")
        return 1
    with Image.open(png_path) as im:
        im.load()
        pixels = im.tobytes()
    with open(raw_path, "rb") as f:
        expected = f.read()
    if pixels != expected:
        print(f"{png_path}: PIL decodes other pixels (mode {im.mode}, {len(pixels)} bytes)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
