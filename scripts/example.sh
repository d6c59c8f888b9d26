#!/usr/bin/env bash
# Installs what is missing, builds tvsplit and splits the bundled example into out/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVSPLIT_TESTS=OFF
cmake --build build --target tvsplit
mkdir -p out
/usr/bin/time -f "wall time: %e s" build/tvsplit examples/scene.png 0.5 out/scene_cartoon.png out/scene_texture.png
echo "wrote out/scene_cartoon.png and out/scene_texture.png"
