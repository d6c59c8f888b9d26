#!/usr/bin/env bash
# Builds the benchmark in build-bench/ and prints the figures of the README's performance section.
# Takes a few minutes; pass --quick for a rougher pass in about one.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVSPLIT_BENCH=ON -DTVSPLIT_TESTS=OFF
cmake --build build-bench --target tvsplit_bench
build-bench/bench/tvsplit_bench "$@"
