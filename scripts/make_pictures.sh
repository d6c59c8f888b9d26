#!/usr/bin/env bash
# Regenerates every picture the README shows, with the tool itself, and prints the README's table of cartoons
# across λ with the iterations each channel took.
# usage: scripts/make_pictures.sh [output-dir]      (default: examples)
# TVSPLIT_BUILD may name a build directory that already holds tvsplit, make_scene and lambda_iterations;
# otherwise they are built in build/.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
out=$(realpath -m "${1:-$root/examples}")
[ -z "${TVSPLIT_BUILD:-}" ] || TVSPLIT_BUILD=$(realpath "$TVSPLIT_BUILD")
cd "$root"

if [ -z "${TVSPLIT_BUILD:-}" ]; then
  scripts/setup.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVSPLIT_TESTS=OFF >/dev/null
  cmake --build build --target tvsplit make_scene lambda_iterations >/dev/null
  TVSPLIT_BUILD=build
fi
bin=$TVSPLIT_BUILD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$out"

# The row under the README's first sentence: input | cartoon | texture.
"$bin/make_scene" "$out/scene.png"
"$bin/tvsplit" "$out/scene.png" 0.5 "$out/scene_cartoon.png" "$out/scene_texture.png" >/dev/null

# The strip across λ; only the cartoons are shown.
lambdas=(0.1 0.3 1 3)
for l in "${lambdas[@]}"; do
  "$bin/tvsplit" "$out/scene.png" "$l" "$out/cartoon_lambda_$l.png" "$scratch/texture.png" >/dev/null
done

header="|" rule="|" pictures="|" counts="|"
while read -r l red green blue; do
  header+=" λ = $l |"
  rule+="---|"
  pictures+=" ![cartoon at λ = $l](examples/cartoon_lambda_$l.png) |"
  counts+=" $red / $green / $blue |"
done < <("$bin/lambda_iterations" "$out/scene.png" "${lambdas[@]}")
printf '%s\n' "$header" "$rule" "$pictures" "$counts"
