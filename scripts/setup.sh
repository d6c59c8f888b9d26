#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing.
# As root it runs apt-get; otherwise it prints the apt-get line to run and fails.
# usage: scripts/setup.sh [arm64]   (arm64: also the 64-bit ARM cross-build's, scripts/arm64.sh)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  git                          # scripts/format.sh lists the sources it checks with git ls-files
  libpng-dev zlib1g-dev libdeflate-dev libgtest-dev libgmock-dev time
  util-linux                   # prlimit, for the file-size limit of the safe-write tests
  strace                       # the safe-write tests watch what a run asks of the file system
  iproute2                     # ss, for the cluster tests' check of who listens where
  groff-base man-db
  python3-png                  # the independent decoder of the conformance test
  python3-pil pngcheck         # other decoders and a checker that the encoder's files must satisfy
  clang libclang-rt-14-dev libomp-dev  # the libFuzzer targets (the project's OpenMP under clang)
  # The Python package: its build, its batch runner and its tests
  python3-dev python3-pip python3-venv python3-setuptools python3-wheel python3-skbuild python3-mypy
  python3-pybind11 pybind11-dev python3-numpy python3-tqdm python3-dask python3-distributed python3-pytest
  python3-cryptography         # the TLS key and certificate of the batch runner's --cluster local
  python3-opencv python3-skimage  # the peers the Python benchmark compares with
  chromium chromium-driver python3-selenium  # the explorer's page, driven headless by its tests
  clang-format black           # scripts/format.sh: the house style of the C/C++ and the Python sources
)

# The aarch64 cross compilers, the emulator that runs their programs, and the :arm64 libraries (multiarch) that
# the tool links and runs with.
arm64_packages=(
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user
  libc6:arm64 libstdc++6:arm64 libgomp1:arm64 libpng-dev:arm64 zlib1g-dev:arm64 libdeflate-dev:arm64
)

wanted=("${packages[@]}")
add_architecture=no
if [ "${1:-}" = arm64 ]; then
  wanted+=("${arm64_packages[@]}")
  dpkg --print-foreign-architectures | grep -qx arm64 || add_architecture=yes
elif [ $# -ne 0 ]; then
  echo "usage: scripts/setup.sh [arm64]" >&2
  exit 1
fi

# The browser tests reach chromedriver at "localhost", which does not resolve in a root made by debootstrap: it
# writes no /etc/hosts (container runtimes and the installer do). As root, one is written when there is none.
if ! getent hosts localhost >/dev/null; then
  if [ -e /etc/hosts ] || [ "$(id -u)" -ne 0 ]; then
    echo "localhost does not resolve: /etc/hosts needs the line '127.0.0.1 localhost'" >&2
    exit 1
  fi
  echo "writing /etc/hosts: localhost did not resolve"
  printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >/etc/hosts
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "tvsplit needs these Debian packages; install them as root with:" >&2
  [ $add_architecture = no ] || echo "  dpkg --add-architecture arm64 && apt-get update" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
[ $add_architecture = no ] || dpkg --add-architecture arm64
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
