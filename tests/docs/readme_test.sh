#!/usr/bin/env bash
# The README's library section stays true to the headers: its example program is examples/split_channel.cpp
# verbatim (which the build compiles and the install test runs), and it names every public function.
# usage: readme_test.sh source-dir
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

awk '/^## The library/ { on = 1; next } /^## / { on = 0 } on' "$src/README.md" >"$tmp/library.md"
awk '/^```cpp$/ { code = 1; next } /^```$/ { code = 0 } code' "$tmp/library.md" >"$tmp/example.cpp"
diff -u "$src/examples/split_channel.cpp" "$tmp/example.cpp" >&2 ||
  fail "the README's example program is not examples/split_channel.cpp"

# A declaration is a line that starts with a type and names a function: "float *name(", "void name(" or
# "SplitReport name(".
headers=("$src/include/io_png.h" "$src/include/io_png_output.h" "$src/include/cartoon.h" "$src/include/split.h")
sed -n 's/^[A-Za-z][A-Za-z ]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "${headers[@]}" | sort -u >"$tmp/functions"
[ "$(wc -l <"$tmp/functions")" -gt 0 ] || fail "no function found in the headers"
while read -r f; do
  grep -qE "\`$f[(\`]" "$tmp/library.md" || fail "the library section does not name $f"
done <"$tmp/functions"

[ "$failures" -eq 0 ] || exit 1
echo "readme: the library section matches the headers and the example"
