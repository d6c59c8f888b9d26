#!/usr/bin/env bash
# Installs what is missing, checks the sources' format (scripts/format.sh --check), builds everything from
# scratch and runs the whole test suite:
# once in a release build (and its tool's bytes against an aarch64 cross-build under qemu-user,
# scripts/arm64.sh), once under AddressSanitizer and UndefinedBehaviorSanitizer (LeakSanitizer
# included); then runs every fuzz target for a bounded time (scripts/fuzz.sh); finally installs the Python
# package into a fresh virtual environment and runs its tests against the release build's tvsplit.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

build_and_test() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# The house style first: it takes seconds and needs no build.
stage "format check" scripts/format.sh --check

# The benchmarks are built too (not run), so that they keep compiling.
stage "release build and tests" build_and_test build-test -DCMAKE_BUILD_TYPE=Release -DTVSPLIT_BENCH=ON

# The tool and the libraries cross-built for 64-bit ARM, run under qemu-user against the release build's bytes.
stage "aarch64 cross-build under qemu-user" scripts/arm64.sh build-test

# Sanitizers: any report fails the run (no recovery, leaks included).
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "sanitizer build and tests" build_and_test build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTVSPLIT_SANITIZE=address,undefined

stage "fuzzing" scripts/fuzz.sh

# The package as a user installs it: a virtual environment that sees Debian's numpy, pybind11 and scikit-build.
python_package() {
  rm -rf build-python _skbuild python/tvsplit.egg-info
  /usr/bin/python3 -m venv --system-site-packages build-python/venv
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs build-python/venv/bin/python -m pip install --no-build-isolation --no-index .
  # pytest's exit status 5 (no test collected) fails the run like any other.
  TVSPLIT_EXE=$PWD/build-test/tvsplit OMP_WAIT_POLICY=passive \
    build-python/venv/bin/python -m pytest -p no:cacheprovider tests/python
}
stage "python package and tests" python_package
