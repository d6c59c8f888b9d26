#!/usr/bin/env bash
# The README's pictures and its λ table are what the tool makes today: scripts/make_pictures.sh is run into a
# scratch directory and every picture must decode to the committed one, every picture the README shows must
# be among them, and the README must hold the printed table line for line.
# usage: pictures_test.sh source-dir build-dir same_image-executable
set -euo pipefail
src=$1 build=$2 same_image=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

TVSPLIT_BUILD=$build "$src/scripts/make_pictures.sh" "$tmp/pictures" >"$tmp/table.md"

for made in "$tmp"/pictures/*.png; do
  name=$(basename "$made")
  "$same_image" "$made" "$src/examples/$name" || fail "examples/$name is not what make_pictures.sh makes"
done
# The Python example's picture (examples/python_*.png) is checked by tests/python/test_docs.py; the
# explorer's screenshot is taken by its browser test (tests/python/test_explore.py).
grep -o '](examples/[^)]*\.png)' "$src/README.md" | sed -e 's/^](examples\///' -e 's/)$//' |
  grep -v -e '^python_' -e '^explorer\.png$' | sort -u >"$tmp/shown"
[ -s "$tmp/shown" ] || fail "the README shows no pictures"
while read -r name; do
  [ -f "$tmp/pictures/$name" ] || fail "the README shows examples/$name, which make_pictures.sh does not make"
done <"$tmp/shown"
while IFS= read -r line; do
  grep -qxF -- "$line" "$src/README.md" || fail "the README lacks the table line: $line"
done <"$tmp/table.md"

[ "$failures" -eq 0 ] || exit 1
echo "pictures: the README's pictures and λ table are current"
