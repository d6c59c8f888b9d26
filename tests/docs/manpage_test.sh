#!/usr/bin/env bash
# The manual page renders without a single warning, and says what the built tool does: its synopsis, its
# version, its options and the messages it prints. The command line's page (docs/command_line.md) lists the
# same options and carries the same version; the README and docs/library.md ask CMake for that version.
# usage: manpage_test.sh source-dir tvsplit-executable project-version
set -euo pipefail
src=$1 tool=$2 version=$3
page=$src/man/tvsplit.1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Rendering: groff with every warning enabled, then man-db as a user's `man -l` runs it.
if ! groff -man -Tutf8 -ww -z "$page" 2>"$tmp/groff.err" || [ -s "$tmp/groff.err" ]; then
  fail "groff warns:"; cat "$tmp/groff.err" >&2
fi
if ! MANPAGER=cat MANWIDTH=80 man --warnings=w -l "$page" >"$tmp/man.txt" 2>"$tmp/man.err" ||
  [ -s "$tmp/man.err" ]; then
  fail "man -l warns:"; cat "$tmp/man.err" >&2
fi
grep -q '^EXIT STATUS' "$tmp/man.txt" || fail "man -l rendered no EXIT STATUS section"

# Plain text on long lines, so that no message is broken or hyphenated.
groff -man -Tutf8 -rLL=250n -rHY=0 -P-cbou "$page" >"$tmp/page.txt"
documents() { grep -qF -- "$1" "$tmp/page.txt" || fail "the page does not show: '$1'"; }

# The synopsis, once its bracketed options are left out, is the usage line.
sed -n '/^SYNOPSIS/,/^[A-Z]/p' "$tmp/page.txt" | sed 's/\[[^]]*\] //g' >"$tmp/synopsis.txt"
usage=$("$tool" | sed -e 's/^usage: //' -e 's/ *$//' || true)
grep -qF -- "$usage" "$tmp/synopsis.txt" || fail "synopsis does not match the tool's usage line '$usage'"

head -n 1 "$page" | grep -qF "\"tvsplit $version\"" || fail "the .TH line does not name version $version"
[ "$("$tool" --version | head -n 1)" = "tvsplit $version" ] || fail "tvsplit --version does not say $version"
commands=$src/docs/command_line.md
grep -qF "\`tvsplit $version\`" "$commands" || fail "docs/command_line.md does not name version $version"
for doc in README.md docs/library.md; do
  grep -qF "find_package(tvsplit ${version%.*} REQUIRED)" "$src/$doc" ||
    fail "the find_package line of $doc does not ask for version ${version%.*}"
done

# The options: those that --help lists ("  -x, --long N  what it does"), the manual page's OPTIONS section
# and the options table of docs/command_line.md name the same ones, in the same form.
"$tool" --help | sed -n 's/^  \(-[A-Za-z], --[a-z]*\( N\)\{0,1\}\)  .*/\1/p' >"$tmp/help.options"
sed -n '/^OPTIONS/,/^[A-Z]/p' "$tmp/page.txt" | sed -n 's/^ *\(-[A-Za-z], --[a-z]*\( N\)\{0,1\}\)$/\1/p' \
  >"$tmp/page.options"
sed -n 's/^| `\(-[A-Za-z], --[a-z]*\( N\)\{0,1\}\)` |.*/\1/p' "$commands" >"$tmp/doc.options"
[ -s "$tmp/help.options" ] || fail "tvsplit --help lists no option"
diff -u "$tmp/help.options" "$tmp/page.options" >&2 || fail "the OPTIONS section differs from tvsplit --help"
diff -u "$tmp/help.options" "$tmp/doc.options" >&2 ||
  fail "the options of docs/command_line.md differ from tvsplit --help"

# The tool's own messages, with placeholder names for the paths: a missing input called "image", and a write
# to "file", which is a directory (its reason, the system's text, shows as "reason").
cd "$tmp"
"$tool" >"$tmp/usage.out" || true
documents "$(sed 's/ *$//' "$tmp/usage.out")"
"$tool" image 1 c.png t.png >"$tmp/missing.out" || true
documents "$(sed 's/ *$//' "$tmp/missing.out")"
mkdir file
"$tool" "$src/examples/scene.png" 50 file t.png >"$tmp/save.out" || true
grep -qF -- "... failed to save png image file: " "$tmp/save.out" || fail "no save failure with a reason: $(cat "$tmp/save.out")"
documents "$(sed -n 's/.*\(\.\.\. failed to save png image file: \).*/\1reason/p' "$tmp/save.out")"
# The refusals, with "text" for a bad value and "option" for the option named.
first_error() { "$tool" "$@" 2>&1 >/dev/null | head -n 1 || true; }
documents "$(first_error image text c.png t.png)"
documents "$(first_error -i text image 1 c.png t.png)"
documents "$(first_error -t text image 1 c.png t.png)"
documents "$(first_error --option image 1 c.png t.png | sed "s/'--option'/'option'/")"
documents "$(first_error --threads | sed "s/'--threads'/'option'/")"
documents "$(first_error --quiet=1 image 1 c.png t.png | sed "s/'--quiet'/'option'/")"
documents "$(first_error image 1 x.png ./x.png | sed -e "s/'x.png'/'cartoon'/" -e "s/'.\/x.png'/'texture'/")"

[ "$failures" -eq 0 ] || exit 1
echo "manual page: renders cleanly and matches the tool"
