"""tvsplit and tvsplit-large side by side on one photograph-like image: wall time and peak memory per pixel.

    python3 bench/large_bench.py run SIDE [--tool PATH] [--band-rows N] [--memory-limit SIZE] [--lam L]
                                          [--iterations N] [--skip-tool] [--keep DIR]
    python3 bench/large_bench.py make SIDE OUT.png

`make` writes a SIDE x SIDE non-interlaced 8-bit RGB PNG row by row (zlib's stream, one filter byte a row), the
rows synthesised as they are written: smooth shading, edges and grain, like a photograph's; memory stays at a
few rows whatever the side, so that a 40,000-pixel side (4.8 GB of samples) is made on any machine. The row
reader streams such a file (an interlaced one it decodes whole).

`run` makes such an image in a temporary folder, then runs the tool and `python3 -m tvsplit.large` on it (the
package as installed, or on PYTHONPATH) and prints for each the wall time and the peak of the resident memory
of all its processes summed (the command, and for tvsplit-large its scheduler's and workers' processes too),
sampled from /proc every 0.1 s, per pixel. It checks that both wrote the same bytes. --skip-tool runs only
tvsplit-large (an image too large for the tool on this machine).
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np

ROWS_AT_ONCE = 64


def photo_rows(side, first, count, seed=7):
    """Rows first..first+count of a side x side RGB photograph-like image, uint8: the same rows every call."""
    y = np.arange(first, first + count, dtype=np.float64)[:, None] / side
    x = np.arange(side, dtype=np.float64)[None, :] / side
    shading = 110 + 70 * np.sin(2.5 * x + 1.3 * y) * np.cos(1.7 * y - 0.8 * x)
    # a few disc-like shapes with sharp edges, repeated over the image
    cells = 9
    cx, cy = (x * cells) % 1.0 - 0.5, (y * cells) % 1.0 - 0.5
    disc = (cx * cx + cy * cy) < 0.09
    band = ((x * 23 + y * 7) % 1.0) < 0.12
    rng = np.random.default_rng([seed, first])
    grain = rng.normal(0.0, 6.0, size=(count, side, 3))
    image = np.empty((count, side, 3))
    for c, (lift, tilt) in enumerate(((40, 0.9), (10, 1.0), (-20, 1.1))):
        image[:, :, c] = shading * tilt + np.where(disc, lift + 45, 0) - np.where(band, 35, 0)
    return np.clip(image + grain, 0, 255).astype(np.uint8)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def make_photo(side, path):
    """Writes the image as a non-interlaced RGB PNG without holding more than ROWS_AT_ONCE rows."""
    compressor = zlib.compressobj(1)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)))
        for first in range(0, side, ROWS_AT_ONCE):
            rows = photo_rows(side, first, min(ROWS_AT_ONCE, side - first))
            filtered = np.zeros((rows.shape[0], 1 + side * 3), dtype=np.uint8)  # filter 0: none
            filtered[:, 1:] = rows.reshape(rows.shape[0], -1)
            data = compressor.compress(filtered.tobytes())
            if data:
                out.write(chunk(b"IDAT", data))
        out.write(chunk(b"IDAT", compressor.flush()))
        out.write(chunk(b"IEND", b""))


def tree_rss(pid):
    """Resident bytes of the process and all its descendants, from /proc."""
    page = os.sysconf("SC_PAGE_SIZE")
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parents[int(entry.name)] = int(fields[1])
    family, todo = {pid}, [pid]
    while todo:
        parent = todo.pop()
        for child, its_parent in parents.items():
            if its_parent == parent and child not in family:
                family.add(child)
                todo.append(child)
    total = 0
    for member in family:
        try:
            total += int((Path(f"/proc/{member}/statm")).read_text().split()[1]) * page
        except OSError:
            pass
    return total


def measured(command, folder):
    """(wall seconds, peak resident bytes of the process tree) of a run that must succeed."""
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL)
    peak = 0
    while child.poll() is None:
        peak = max(peak, tree_rss(child.pid))
        time.sleep(0.1)
    seconds = time.monotonic() - start
    if child.returncode != 0:
        sys.exit(f"{command[0]} failed with status {child.returncode}")
    return seconds, peak


def run(arguments):
    side = arguments.side
    folder = Path(arguments.keep or tempfile.mkdtemp(prefix="tvsplit-large-bench-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        image = folder / "photo.png"
        start = time.monotonic()
        make_photo(side, image)
        print(
            f"image: {side} x {side} RGB, {image.stat().st_size / 2**20:.1f} MiB, made in "
            f"{time.monotonic() - start:.1f} s"
        )
        options = ["-q", "-i", str(arguments.iterations)]
        large = [sys.executable, "-m", "tvsplit.large", *options]
        if arguments.band_rows:
            large += ["--band-rows", str(arguments.band_rows)]
        if arguments.memory_limit:
            large += ["--memory-limit", arguments.memory_limit]
        runs = {}
        if not arguments.skip_tool:
            runs["tvsplit"] = [arguments.tool, *options, str(image), str(arguments.lam), "tc.png", "tt.png"]
        runs["tvsplit-large"] = [*large, str(image), str(arguments.lam), "lc.png", "lt.png"]
        pixels = side * side
        print(f"{'command':<15} {'wall s':>10} {'peak MiB':>10} {'bytes/pixel':>12}")
        for name, command in runs.items():
            seconds, peak = measured(command, folder)
            print(f"{name:<15} {seconds:>10.1f} {peak / 2**20:>10.0f} {peak / pixels:>12.2f}")
        if not arguments.skip_tool:
            same = all(
                (folder / a).read_bytes() == (folder / b).read_bytes()
                for a, b in (("tc.png", "lc.png"), ("tt.png", "lt.png"))
            )
            print("outputs: the same bytes" if same else "outputs: DIFFERENT")
            return 0 if same else 1
        return 0
    finally:
        if not arguments.keep:
            shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("make", help="write a photograph-like non-interlaced RGB PNG, row by row")
    make.add_argument("side", type=int)
    make.add_argument("out", type=Path)
    bench = commands.add_parser("run", help="time tvsplit and tvsplit-large on such an image")
    bench.add_argument("side", type=int)
    bench.add_argument("--tool", default=shutil.which("tvsplit") or "build/tvsplit")
    bench.add_argument("--band-rows", type=int)
    bench.add_argument("--memory-limit")
    bench.add_argument("--lam", type=float, default=0.5)
    bench.add_argument("--iterations", type=int, default=1000)
    bench.add_argument("--skip-tool", action="store_true")
    bench.add_argument("--keep", help="a folder for the image and the outputs, kept")
    arguments = parser.parse_args()
    if arguments.command == "make":
        make_photo(arguments.side, arguments.out)
        return 0
    arguments.tool = os.path.abspath(arguments.tool)
    return run(arguments)


if __name__ == "__main__":
    sys.exit(main())
