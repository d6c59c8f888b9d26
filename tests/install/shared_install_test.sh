#!/usr/bin/env bash
# Builds the tool and the libraries as shared libraries, installs them into a prefix of their own and runs the
# installed tool there with no loader setting: it must find its libraries, and the libraries each other, by their
# run paths, and split the example as this build's tool does.
# usage: shared_install_test.sh source-dir tool c-compiler c++-compiler
set -euo pipefail
src=$1 tool=$2 cc=$3 cxx=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset LD_LIBRARY_PATH

cmake -S "$src" -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DTVSPLIT_TESTS=OFF -DTVSPLIT_EXAMPLES=OFF -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/log" 2>&1 &&
  cmake --build "$tmp/build" -j "$(nproc)" >>"$tmp/log" 2>&1 &&
  cmake --install "$tmp/build" --prefix "$tmp/prefix" >>"$tmp/log" 2>&1 || { cat "$tmp/log" >&2; exit 1; }
installed=$tmp/prefix/bin/tvsplit

"$installed" -V | grep -q '^tvsplit ' || { echo "FAIL: the installed tool does not start" >&2; exit 1; }
"$installed" -q "$src/examples/scene.png" 0.5 "$tmp/c.png" "$tmp/t.png"
"$tool" -q "$src/examples/scene.png" 0.5 "$tmp/c0.png" "$tmp/t0.png"
cmp "$tmp/c.png" "$tmp/c0.png" && cmp "$tmp/t.png" "$tmp/t0.png"
echo "shared install: the installed tool runs from its prefix and splits as the build's tool"
