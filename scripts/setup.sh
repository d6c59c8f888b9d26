#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
# As root it runs apt-get; otherwise it prints the apt-get line to run and fails.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libpng-dev libgtest-dev libgmock-dev time
  groff-base man-db
  python3-png                  # the independent decoder of the conformance test
  python3-pil pngcheck         # other decoders and a checker that the encoder's files must satisfy
  clang libclang-rt-14-dev libomp-dev  # the libFuzzer targets (the project's OpenMP under clang)
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "tvsplit needs these Debian packages; install them as root with:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
