#!/usr/bin/env bash
# Formats the sources in the house style: the C and C++ files with clang-format (.clang-format), the Python files
# with black (pyproject.toml's settings). With --check it only reports the files that would change.
set -euo pipefail
cd "$(dirname "$0")/.."

check=no
[ "${1:-}" = --check ] && check=yes

mapfile -t native < <(git ls-files -- '*.c' '*.h' '*.cpp' ':!tests/data/**')
mapfile -t python < <(git ls-files -- '*.py' ':!tests/data/**')

if [ $check = yes ]; then
  clang-format --dry-run --Werror "${native[@]}"
  black --quiet --check "${python[@]}"
else
  clang-format -i "${native[@]}"
  black --quiet "${python[@]}"
fi
