#!/usr/bin/env bash
# The library reference (docs/library.md) stays true to the headers: its example program is
# examples/split_channel.cpp verbatim (which the build compiles and the install test runs), and it names every
# public function. The README and every page of docs/ link only to files that exist.
# usage: readme_test.sh source-dir
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

library=$src/docs/library.md
awk '/^```cpp$/ { code = 1; next } /^```$/ { code = 0 } code' "$library" >"$tmp/example.cpp"
diff -u "$src/examples/split_channel.cpp" "$tmp/example.cpp" >&2 ||
  fail "the example program of docs/library.md is not examples/split_channel.cpp"

# A declaration is a line that starts with a type and names a function: "float *name(", "void name(" or
# "SplitReport name(".
headers=("$src/include/io_png.h" "$src/include/io_png_output.h" "$src/include/io_png_header.h" "$src/include/io_png_rows.h"
  "$src/include/cartoon.h" "$src/include/split.h" "$src/include/split_bands.h")
sed -n 's/^[A-Za-z][A-Za-z ]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "${headers[@]}" | sort -u >"$tmp/functions"
[ "$(wc -l <"$tmp/functions")" -gt 0 ] || fail "no function found in the headers"
while read -r f; do
  grep -qE "\`$f[(\`]" "$library" || fail "docs/library.md does not name $f"
done <"$tmp/functions"

# Relative links, [text](path) or an image's (path), from the README and the pages of docs/: each must name a file
# of the tree (an anchor after # is left out).
for page in "$src/README.md" "$src"/docs/*.md; do
  dir=$(dirname "$page")
  { grep -o '](\([^)#:]*\)[)#]' "$page" || true; } | sed -e 's/^](//' -e 's/[)#]$//' | sort -u |
    while read -r target; do
      [ -z "$target" ] || [ -e "$dir/$target" ] || echo "$page links to $target, which does not exist"
    done
done >"$tmp/broken"
[ ! -s "$tmp/broken" ] || fail "$(cat "$tmp/broken")"

[ "$failures" -eq 0 ] || exit 1
echo "readme: docs/library.md matches the headers and the example; every link of the README and docs/ resolves"
