#!/usr/bin/env python3
"""Prints the figures of the README's Python section, measured side by side in one run on one image.

- Milliseconds per iteration per megapixel of tvsplit.cartoon (one thread and all), cv2.denoise_TVL1 and
  skimage.restoration.denoise_tv_chambolle (float32), on a photograph-like 2048² grey plane: scikit-image's
  astronaut upscaled.
- The Python overhead of tvsplit.split on the 2048² RGB image (uint8, rows x columns x 3, as read_png gives
  it) over the C++ library calls it makes (bench/split_reference.cpp: the solver on each channel and the
  texture, on planar floats).

Each round runs every method once, in turn; the figures are medians over the rounds.
Usage: python3 bench/python_bench.py [--rounds N] [--reference PATH]   (with the tvsplit package importable;
without --reference, split_reference is built in build-bench/)
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np
import skimage.io
import skimage.restoration

import tvsplit

ROOT = Path(__file__).resolve().parent.parent
ASTRONAUT = Path("/usr/lib/python3/dist-packages/skimage/data/astronaut.png")
SIDE = 2048
LAM = 0.5
MEGAPIXELS = SIDE * SIDE / 1e6


def photograph():
    """The astronaut (512² RGB) upscaled to 2048² with bicubic interpolation, as uint8 rows x columns x 3."""
    return cv2.resize(skimage.io.imread(ASTRONAUT), (SIDE, SIDE), interpolation=cv2.INTER_CUBIC)


def build_reference():
    build = ROOT / "build-bench"
    subprocess.run(
        [
            "cmake",
            "-S",
            ROOT,
            "-B",
            build,
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTVSPLIT_BENCH=ON",
            "-DTVSPLIT_TESTS=OFF",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", build, "--target", "split_reference"], check=True, stdout=subprocess.DEVNULL
    )
    return build / "bench" / "split_reference"


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def reference_seconds(reference, image_path):
    """The C++ calls' wall time; the second of two repeats, so that its threads have started, as Python's have."""
    out = subprocess.run([reference, image_path, str(LAM), "2"], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reference", type=Path, help="a built split_reference")
    arguments = parser.parse_args()
    reference = arguments.reference or build_reference()

    rgb = photograph()
    grey8 = cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY)
    grey = grey8.astype(np.float32)
    unit_grey = grey / np.float32(255)  # scikit-image's scale
    # The iterations tvsplit's energy test lets the grey plane run: cartoon is timed over exactly those.
    _, _, (runs,) = tvsplit.split(grey, LAM, return_iterations=True)
    _, _, colour_runs = tvsplit.split(rgb, LAM, return_iterations=True)
    peers = 20  # iterations of the peers, which have no such test

    with tempfile.TemporaryDirectory() as scratch:
        image_path = str(Path(scratch) / "astronaut_2048.png")
        tvsplit.write_png(image_path, rgb)
        methods = {
            "tvsplit.cartoon, 1 thread": (runs, lambda: tvsplit.cartoon(grey, LAM, iterations=runs, threads=1)),
            "tvsplit.cartoon, all threads": (runs, lambda: tvsplit.cartoon(grey, LAM, iterations=runs)),
            "cv2.denoise_TVL1": (peers, lambda: cv2.denoise_TVL1([grey8], np.empty_like(grey8), 1.0, peers)),
            "skimage denoise_tv_chambolle": (
                peers,
                lambda: skimage.restoration.denoise_tv_chambolle(
                    unit_grey, weight=0.1, eps=0.0, max_num_iter=peers
                ),
            ),
        }
        times = {name: [] for name in methods}
        split_times, library_times = [], []
        for _ in range(arguments.rounds):
            for name, (_, call) in methods.items():
                times[name].append(seconds(call))
            split_times.append(seconds(lambda: tvsplit.split(rgb, LAM)))
            library_times.append(reference_seconds(reference, image_path))

    processors = tvsplit._core.processor_count()
    print(
        f"{SIDE}² photograph-like plane (astronaut upscaled), λ = {LAM}, {processors} processors, "
        f"medians of {arguments.rounds} rounds; tvsplit ran {runs} iterations, the peers {peers}"
    )
    print()
    print("| method | ms per iteration per megapixel | tvsplit (all threads) is faster by |")
    print("|---|---|---|")
    per_iteration = {
        name: statistics.median(times[name]) * 1e3 / (iterations * MEGAPIXELS)
        for name, (iterations, _) in methods.items()
    }
    fastest = per_iteration["tvsplit.cartoon, all threads"]
    for name, ms in per_iteration.items():
        print(f"| {name} | {ms:.3f} | {ms / fastest:.1f}× |")
    print()
    split_median, library_median = statistics.median(split_times), statistics.median(library_times)
    print(f"tvsplit.split on the {SIDE}² RGB image ({' / '.join(map(str, colour_runs))} iterations), seconds:")
    print()
    print("| C++ library calls | tvsplit.split | Python overhead |")
    print("|---|---|---|")
    print(f"| {library_median:.3f} | {split_median:.3f} | {100 * (split_median / library_median - 1):+.1f}% |")


if __name__ == "__main__":
    sys.exit(main())
