#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a user's programs against the installed
# package, through find_package(tvsplit) (from C, C++ and mixed projects) and through pkg-config: the README's library example
# (C++, the split and io_png) must give the installed tool's cartoon bit for bit, and a C program must link io_png.
# usage: install_test.sh build-dir source-dir libdir mandir c-compiler c++-compiler [extra compile/link flags]
set -euo pipefail
build=$1 src=$2 libdir=$3 mandir=$4 cc=$5 cxx=$6 flags=${7:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
[ -x "$prefix/bin/tvsplit" ] || fail "no executable bin/tvsplit"
for h in io_png.h io_png_output.h io_png_header.h io_png_rows.h cartoon.h split.h split_bands.h; do
  [ -f "$prefix/include/tvsplit/$h" ] || fail "no header include/tvsplit/$h"
  [ ! -e "$prefix/include/$h" ] || fail "header $h straight in include/, where it can clash with other packages"
done
found=$(man -M "$prefix/$mandir" -w tvsplit 2>&1) || true
[ "$found" = "$prefix/$mandir/man1/tvsplit.1" ] || fail "man does not find tvsplit(1) in the prefix: $found"

# The package files must work from wherever the prefix lies, and must not force CPU-specific code on users.
package_files=("$prefix/$libdir/cmake/tvsplit" "$prefix/$libdir/pkgconfig/tvsplit.pc")
for path in "$build" "$src"; do
  if grep -rlF "$path" "${package_files[@]}"; then fail "package files name $path"; fi
done
if grep -rlE -- '-m(arch|tune)=native' "${package_files[@]}"; then fail "package files ask for -march=native"; fi

# find_package: the way a CMake user links the libraries, from a project with both languages, with C alone and
# with C++ alone.
build_consumer() {
  local project=$1 dir=$2
  cmake -S "$src/tests/install/$project" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON -DTVSPLIT_EXAMPLES="$src/examples" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "the $project project does not build"; }
}
build_consumer consumer "$tmp/cmake"
build_consumer consumer_c "$tmp/cmake_c"
build_consumer consumer_cxx "$tmp/cmake_cxx"
[ "$failures" -eq 0 ] || exit 1

# pkg-config: the way a Makefile user links them, with strict warnings on both languages.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg-config --print-errors --exists tvsplit
[ "$(realpath "$(pkg-config --variable=includedir tvsplit)")" = "$(realpath "$prefix/include")" ] ||
  fail "pkg-config's includedir is not the prefix's"
# The consumers include "cartoon.h" and "io_png.h": the flags must name the headers' own folder.
read -r -a pc_include <<<"$(pkg-config --cflags-only-I tvsplit)"
found=no
for flag in "${pc_include[@]}"; do
  if [ "$(realpath -m "${flag#-I}")" = "$(realpath "$prefix/include/tvsplit")" ]; then found=yes; fi
done
[ $found = yes ] || fail "pkg-config's include flags do not name the headers' folder: ${pc_include[*]}"
mkdir "$tmp/pc"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs tvsplit)"
read -r -a extra <<<"$flags"
"$cxx" -std=c++17 -Wall -Wextra -Werror "${extra[@]}" "$src/examples/split_channel.cpp" "${pc_flags[@]}" \
  -o "$tmp/pc/split_channel"
"$cc" -std=c11 -pedantic -Wall -Wextra -Werror "${extra[@]}" "$src/tests/install/to_grey.c" "${pc_flags[@]}" \
  -o "$tmp/pc/to_grey"

# Both builds: grey the example, split it with the installed tool and with the library example, compare.
for way in cmake pc; do
  # A pkg-config user of shared libraries in a private prefix points the loader at them.
  if [ $way = pc ]; then export LD_LIBRARY_PATH=$prefix/$libdir; fi
  "$tmp/$way/to_grey" "$src/examples/scene.png" "$tmp/$way-grey.png"
  "$prefix/bin/tvsplit" "$tmp/$way-grey.png" 1 "$tmp/$way-tool.png" "$tmp/$way-texture.png" >/dev/null
  "$tmp/$way/split_channel" "$tmp/$way-grey.png" 1 "$tmp/$way-example.png"
  cmp "$tmp/$way-tool.png" "$tmp/$way-example.png" || fail "$way: the library example's cartoon is not the tool's"
done
cmp "$tmp/cmake-grey.png" "$tmp/pc-grey.png" || fail "the two builds of to_grey disagree"
# The one-language projects: C's to_grey and C++'s split_channel give what the others gave.
"$tmp/cmake_c/to_grey" "$src/examples/scene.png" "$tmp/c-grey.png"
cmp "$tmp/cmake-grey.png" "$tmp/c-grey.png" || fail "the C project's to_grey disagrees"
"$tmp/cmake_cxx/split_channel" "$tmp/cmake-grey.png" 1 "$tmp/cxx-example.png"
cmp "$tmp/cmake-tool.png" "$tmp/cxx-example.png" || fail "the C++ project's cartoon is not the tool's"

[ "$failures" -eq 0 ] || exit 1
echo "install: package found and used through CMake and pkg-config"
