#!/usr/bin/python3
"""Prints how long the explorer makes a user wait, measured through its HTTP interface as the page uses it.

For each image size, over a few rounds (each round a fresh upload and λ values not computed before), the
medians of:
- upload: the PNG sent and decoded, its input picture written;
- new λ: the split request answered (the split itself, then the cartoon and texture PNGs encoded) and both
  PNGs fetched, which is what the page waits for after the slider is released; the split alone as the
  server measured it;
- known λ: a λ asked for again, answered from the files already written;
- strip: the four cartoons of the strip at new λ values, asked for one after the other as the page does.

Images: scikit-image's astronaut (512² RGB) and the same upscaled with bicubic interpolation.
Usage: bench/explore_latency.py [--rounds N]   (with the tvsplit package importable)
"""
import argparse
import http.client
import json
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

import cv2
import skimage.io

import tvsplit

ASTRONAUT = Path("/usr/lib/python3/dist-packages/skimage/data/astronaut.png")
SIZES = [(512, 512), (2048, 2048), (4000, 3000)]


class Explorer:
    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tvsplit.explore", "--port", "0"], stdout=subprocess.PIPE, text=True
        )
        line = self.process.stdout.readline()
        self.address = re.fullmatch(r"tvsplit explorer: http://([^/]+)/\n", line).group(1)
        self.connection = http.client.HTTPConnection(self.address, timeout=600)

    def request(self, method, path, body=None):
        self.connection.request(method, path, body=body)
        response = self.connection.getresponse()
        data = response.read()
        assert response.status == 200, data
        return data

    def split(self, image_id, lam):
        query = urllib.parse.urlencode({"image": image_id, "lambda": lam})
        return json.loads(self.request("GET", f"/api/split?{query}"))

    def stop(self):
        self.connection.close()
        self.process.terminate()
        self.process.wait()


def timed(action):
    start = time.perf_counter()
    result = action()
    return time.perf_counter() - start, result


def measure(explorer, png_bytes, rounds):
    figures = {"upload": [], "new λ": [], "split alone": [], "known λ": [], "strip": []}
    for round_ in range(rounds):
        seconds, described = timed(lambda: json.loads(explorer.request("POST", "/api/images", png_bytes)))
        figures["upload"].append(seconds)
        lam = f"{0.5 + 0.01 * round_:.2f}"

        def show():
            result = explorer.split(described["id"], lam)
            explorer.request("GET", result["cartoon"])
            explorer.request("GET", result["texture"])
            return result

        seconds, result = timed(show)
        figures["new λ"].append(seconds)
        figures["split alone"].append(result["seconds"])
        figures["known λ"].append(timed(lambda: explorer.split(described["id"], lam))[0])

        def strip():
            for factor in (0.5, 0.707, 1.41, 2):
                result = explorer.split(described["id"], f"{float(lam) * factor:.3g}")
                explorer.request("GET", result["cartoon"])

        figures["strip"].append(timed(strip)[0])
    return {name: statistics.median(values) for name, values in figures.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    rounds = parser.parse_args().rounds
    astronaut = skimage.io.imread(ASTRONAUT)
    explorer = Explorer()
    try:
        print(f"medians of {rounds} rounds, seconds; tvsplit {tvsplit.__version__}")
        print("| image | upload | new λ shown | of which the split | known λ | strip of four |")
        print("|---|---|---|---|---|---|")
        with tempfile.TemporaryDirectory() as scratch:
            for width, height in SIZES:
                image = cv2.resize(astronaut, (width, height), interpolation=cv2.INTER_CUBIC)
                path = Path(scratch) / f"astronaut_{width}x{height}.png"
                tvsplit.write_png(str(path), image)
                f = measure(explorer, path.read_bytes(), rounds)
                print(
                    f"| {width} × {height} RGB | {f['upload']:.3f} | {f['new λ']:.3f} "
                    f"| {f['split alone']:.3f} | {f['known λ']:.4f} | {f['strip']:.3f} |",
                    flush=True,
                )
    finally:
        explorer.stop()


if __name__ == "__main__":
    main()
