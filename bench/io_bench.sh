#!/usr/bin/env bash
# Prints the figures of the README's PNG table: on RGB photographs upscaled to 2048² and 8192² (skimage's
# astronaut and coffee, from Debian's python3-skimage), side by side in one run,
#  - encoding one output at 1 thread and at all, against libpng's default writer, and both files' sizes;
#  - io_png's reads against libpng's bare png_read_png;
#  - the 2048² photographs as 16-bit images (upscaled in floats, and dithered), written and read at all threads,
#    against the same pixels at 8 bits;
#  - tvsplit end to end (wall time of the binary) and by step (read, solve, texture, write), against the
#    baseline: commit 7a1618e, built from `git archive` in a temporary directory.
# Usage: bench/io_bench.sh [--quick] [--baseline BUILD_DIR]
#   --quick       2048² only, fewer runs (about a minute)
#   --baseline    a CMake build directory of the baseline (with tvsplit, libio_png.a and libcartoon.a) to use
#                 instead of building one
set -euo pipefail
cd "$(dirname "$0")/.."

baseline_commit=7a1618e
quick=0
baseline=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --baseline) baseline=$2; shift ;;
    *) echo "usage: $0 [--quick] [--baseline BUILD_DIR]" >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tvsplit_io_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVSPLIT_BENCH=ON -DTVSPLIT_TESTS=OFF >/dev/null
cmake --build build-bench --target tvsplit png_codec_bench stage_bench >/dev/null

if [ -z "$baseline" ]; then
  mkdir "$tmp/base-src"
  git archive "$baseline_commit" | tar -x -C "$tmp/base-src"
  cmake -S "$tmp/base-src" -B "$tmp/base-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVSPLIT_TESTS=OFF \
    -DTVSPLIT_INSTALL=OFF >/dev/null
  cmake --build "$tmp/base-build" --target tvsplit io_png cartoon >/dev/null
  baseline=$tmp/base-build
fi
# The public headers are unchanged since the baseline, so the same step benchmark builds against it.
g++ -std=c++17 -O3 -fopenmp -ffp-contract=off -Iinclude bench/stage_bench.cpp "$baseline/libio_png.a" \
  "$baseline/libcartoon.a" -lpng -lz -o "$tmp/stage_bench_baseline"

sides=(2048 8192)
[ $quick -eq 1 ] && sides=(2048)
/usr/bin/python3 - "$tmp" "${sides[@]}" <<'PY'
import sys
import numpy as np
import png
from PIL import Image
out, sides = sys.argv[1], [int(s) for s in sys.argv[2:]]
for name in ("astronaut", "coffee"):
    im = Image.open(f"/usr/lib/python3/dist-packages/skimage/data/{name}.png").convert("RGB")
    im = Image.frombytes("RGB", im.size, im.tobytes())  # no colour profile: libpng would warn about it
    for side in sides:
        im.resize((side, side), Image.BICUBIC).save(f"{out}/{name}_{side}.png")
    # The 2048² photo at 16 bits: upscaled in floats, times 257 (PIL writes no 16-bit RGB; pypng does).
    rgb = np.asarray(im, dtype=np.float32)
    planes = [np.asarray(Image.fromarray(rgb[:, :, c], "F").resize((2048, 2048), Image.BICUBIC)) for c in range(3)]
    wide = np.clip(np.rint(np.stack(planes, axis=2) * 257.0), 0, 65535).astype(np.uint16)
    with open(f"{out}/{name}_2048_16.png", "wb") as f:
        png.Writer(2048, 2048, bitdepth=16, greyscale=False).write(f, wide.reshape(2048, 2048 * 3))
PY

echo "== encoding and reading"
photos=()
for side in "${sides[@]}"; do photos+=("$tmp/astronaut_$side.png" "$tmp/coffee_$side.png"); done
TMPDIR=$tmp build-bench/bench/png_codec_bench "${photos[@]}"

wall() {  # wall seconds of one command, its output discarded
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo
echo "== tvsplit end to end, lambda 0.5, seconds (medians; steps: read, solve, texture, write; this build as its driver, the baseline through io_png_write_f32)"
echo
echo "| image | build | read | solve | texture | write | steps total | write share | tvsplit wall | speed-up (wall) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for side in "${sides[@]}"; do
  photo=$tmp/astronaut_$side.png
  runs=3
  [ "$side" -gt 4096 ] && runs=1
  [ $quick -eq 1 ] && runs=1
  mkdir -p "$tmp/out"
  new_wall=() base_wall=()
  for _ in $(seq $runs); do
    new_wall+=("$(wall build-bench/tvsplit "$photo" 0.5 "$tmp/out/c.png" "$tmp/out/t.png")")
    base_wall+=("$(wall "$baseline/tvsplit" "$photo" 0.5 "$tmp/out/c.png" "$tmp/out/t.png")")
  done
  new_steps=$(build-bench/bench/stage_bench "$photo" 0.5 "$tmp/out" $runs)
  base_steps=$("$tmp/stage_bench_baseline" "$photo" 0.5 "$tmp/out" $runs)
  nw=$(median "${new_wall[@]}")
  bw=$(median "${base_wall[@]}")
  for build in this baseline; do
    if [ $build = this ]; then steps=$new_steps; w=$nw; else steps=$base_steps; w=$bw; fi
    read -r r s t wr tot <<<"$steps"
    share=$(awk -v a="$wr" -v b="$tot" 'BEGIN { printf "%.2f", a / b }')
    speedup=$(awk -v a="$bw" -v b="$w" 'BEGIN { printf "%.1f", a / b }')
    echo "| ${side}² RGB | $build | $r | $s | $t | $wr | $tot | $share | $w | ${speedup}× |"
  done
done

echo
echo "== the three compressions, lambda 0.5: the write step (medians, seconds) and both files' sizes (bytes)"
echo
echo "| image | compression | write | cartoon | texture |"
echo "|---|---|---|---|---|"
for side in "${sides[@]}"; do
  photo=$tmp/astronaut_$side.png
  runs=3
  [ "$side" -gt 4096 ] && runs=1
  for how in fast default small; do
    read -r _ _ _ wr _ <<<"$(build-bench/bench/stage_bench "$photo" 0.5 "$tmp/out" $runs $how)"
    echo "| ${side}² RGB | $how | $wr | $(stat -c %s "$tmp/out/cartoon.png") | $(stat -c %s "$tmp/out/texture.png") |"
  done
done
