#!/usr/bin/env bash
# Prints the README's table of tvsplit's stages on RGB photographs upscaled to 2048², 8192² and 16384² (skimage's
# astronaut, from Debian's python3-skimage), λ 0.5, side by side with a baseline build: the medians of the read,
# solve, texture and write steps (bench/stage_bench), and the medians of three runs of each tool, in turn, of its
# wall time and its peak resident memory per pixel (/usr/bin/time).
# Usage: bench/stage_table.sh [--sides "2048 8192 16384"] [--baseline COMMIT]   (default baseline: ec7050a)
set -euo pipefail
cd "$(dirname "$0")/.."

sides="2048 8192 16384"
baseline_commit=ec7050a
while [ $# -gt 0 ]; do
  case $1 in
    --sides) sides=$2; shift ;;
    --baseline) baseline_commit=$2; shift ;;
    *) echo "usage: $0 [--sides \"2048 8192 16384\"] [--baseline COMMIT]" >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tvsplit_stage_table.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVSPLIT_BENCH=ON -DTVSPLIT_TESTS=OFF >/dev/null
cmake --build build-bench --target tvsplit stage_bench >/dev/null

mkdir "$tmp/base-src"
git archive "$baseline_commit" | tar -x -C "$tmp/base-src"
cmake -S "$tmp/base-src" -B "$tmp/base-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVSPLIT_TESTS=OFF \
  -DTVSPLIT_INSTALL=OFF >/dev/null
cmake --build "$tmp/base-build" --target tvsplit io_png cartoon >/dev/null
# The baseline's libraries under either name; the step benchmark uses their public functions only.
lib() { ls "$tmp/base-build"/lib"$1".a "$tmp/base-build"/libtvsplit_"$1".a 2>/dev/null | head -n 1; }
g++ -std=c++17 -O3 -fopenmp -ffp-contract=off -I"$tmp/base-src/include" bench/stage_bench.cpp "$(lib io_png)" \
  "$(lib cartoon)" -lpng -lz -o "$tmp/stage_bench_baseline"

/usr/bin/python3 - "$tmp" $sides <<'PY'
import sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
out, sides = sys.argv[1], [int(s) for s in sys.argv[2:]]
im = Image.open("/usr/lib/python3/dist-packages/skimage/data/astronaut.png").convert("RGB")
im = Image.frombytes("RGB", im.size, im.tobytes())  # no colour profile
for side in sides:
    im.resize((side, side), Image.BICUBIC).save(f"{out}/astronaut_{side}.png", compress_level=1)
PY

# Wall seconds and peak resident kilobytes of one run of a tool, its output discarded.
measure() {
  /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >/dev/null 2>&1
  cat "$tmp/time"
}

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| image | build | read | solve | texture | write | steps total | tvsplit wall | peak memory | speed-up (wall) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
mkdir -p "$tmp/out"
for side in $sides; do
  photo=$tmp/astronaut_$side.png
  runs=3
  [ "$side" -gt 4096 ] && runs=1
  # The two tools in turn, three runs each: the medians of their wall times and peaks.
  : >"$tmp/new_runs"
  : >"$tmp/base_runs"
  for _ in 1 2 3; do
    measure build-bench/tvsplit -q "$photo" 0.5 "$tmp/out/c.png" "$tmp/out/t.png" >>"$tmp/new_runs"
    measure "$tmp/base-build/tvsplit" -q "$photo" 0.5 "$tmp/out/c.png" "$tmp/out/t.png" >>"$tmp/base_runs"
  done
  new_wall=$(cut -d' ' -f1 "$tmp/new_runs" | median) new_kb=$(cut -d' ' -f2 "$tmp/new_runs" | median)
  base_wall=$(cut -d' ' -f1 "$tmp/base_runs" | median) base_kb=$(cut -d' ' -f2 "$tmp/base_runs" | median)
  new_steps=$(build-bench/bench/stage_bench "$photo" 0.5 "$tmp/out" $runs)
  base_steps=$("$tmp/stage_bench_baseline" "$photo" 0.5 "$tmp/out" $runs)
  for build in this baseline; do
    if [ $build = this ]; then steps=$new_steps w=$new_wall kb=$new_kb; else steps=$base_steps w=$base_wall kb=$base_kb; fi
    read -r r s t wr tot <<<"$steps"
    perpixel=$(awk -v k="$kb" -v s="$side" 'BEGIN { printf "%.1f B/px", k * 1024 / (s * s) }')
    speedup=$(awk -v a="$base_wall" -v b="$w" 'BEGIN { printf "%.2f", a / b }')
    echo "| ${side}² RGB | $build | $r | $s | $t | $wr | $tot | $w | $perpixel | ${speedup}× |"
  done
done
