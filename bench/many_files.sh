#!/usr/bin/env bash
# The batch runner against a shell loop of the tool on many small files: makes COUNT RGB images of WIDTH x HEIGHT
# (default 2000 of 64 x 48), times `tvsplit-batch` and `for f in ...; do tvsplit -q -t 1 ...; done` on them
# under /usr/bin/time, and checks that both wrote the same bytes.
#
#   bench/many_files.sh TVSPLIT_EXE PYTHON [COUNT [WIDTH HEIGHT]]
#
# PYTHON is an interpreter with the package installed (scripts/test.sh's build-python/venv/bin/python). Extra
# arguments for the batch runner go in BATCH_OPTIONS (BATCH_OPTIONS="--cluster local"). Run it a few times,
# turn about, on a quiet machine: the figures of one run are noisy.
set -euo pipefail

tool=$(realpath "$1")
python=$2
count=${3:-2000}
width=${4:-64}
height=${5:-48}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" - "$work/in" "$count" "$width" "$height" <<'EOF'
import os, sys
import numpy as np
import tvsplit

folder, count, width, height = sys.argv[1], *map(int, sys.argv[2:])
os.makedirs(folder)
y, x = np.mgrid[0:height, 0:width]
for number in range(count):
    rng = np.random.default_rng(number)
    planes = [60 + 40 * np.sin(x / (9 + 3 * c) + number) + 30 * np.cos(y / 7) for c in range(3)]
    scene = np.stack(planes, axis=2) + rng.normal(0, 12, size=(height, width, 3))
    tvsplit.write_png(f"{folder}/image{number:05}.png", np.clip(scene, 0, 255).round().astype(np.uint8))
EOF

shell_loop() {
  mkdir -p "$work/loop"
  for f in "$work"/in/*.png; do
    name=$(basename "$f" .png)
    "$tool" -q -t 1 "$f" 0.5 "$work/loop/${name}_cartoon.png" "$work/loop/${name}_texture.png"
  done
}

echo "$count RGB files of ${width}x${height}, λ 0.5"
/usr/bin/time -f "tvsplit-batch: %e s wall, %U s user, %S s system" \
  "$python" -m tvsplit.batch "$work/in" "$work/batch" --lam 0.5 ${BATCH_OPTIONS:-}
export -f shell_loop
export tool work
/usr/bin/time -f "shell loop of tvsplit -q -t 1: %e s wall, %U s user, %S s system" bash -c shell_loop
diff -r "$work/batch" "$work/loop" && echo "same bytes"
