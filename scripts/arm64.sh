#!/usr/bin/env bash
# Cross-builds the tool and the libraries for 64-bit ARM (aarch64) with Debian's cross compilers and the :arm64
# libraries of multiarch, runs the aarch64 tool under qemu-user on a table of images, and fails unless every
# output has the bytes of the x86-64 build's tool.
# usage: scripts/arm64.sh [x86-64-build-dir]   (default build-test; a release build with TVSPLIT_BENCH=ON, as
#                                               scripts/test.sh makes it: its tvsplit and bench/make_photo)
set -euo pipefail
cd "$(dirname "$0")/.."
x86=$(realpath "${1:-build-test}")
for program in tvsplit bench/make_photo; do
  [ -x "$x86/$program" ] || { echo "arm64: no $x86/$program (build with -DTVSPLIT_BENCH=ON first)" >&2; exit 1; }
done

scripts/setup.sh arm64
jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Under the multiarch loader and libc (libc6:arm64 in /), never the cross toolchain's /usr/aarch64-linux-gnu:
# mixing that loader with the multiarch libc of another release hangs every program that starts a thread.
emulate() { timeout 300 qemu-aarch64 -L / "$@"; }

# The emulator first: a program that starts and joins one thread. If it does not finish, the set-up is at fault,
# not tvsplit.
cat >"$tmp/one_thread.c" <<'EOF'
#include <pthread.h>
#include <stdio.h>
static void *work(void *arg) { return arg; }
int main(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, work, NULL) != 0) return 1;
  pthread_join(t, NULL);
  puts("thread joined");
  return 0;
}
EOF
aarch64-linux-gnu-gcc -O2 -pthread "$tmp/one_thread.c" -o "$tmp/one_thread"
if ! timeout 30 qemu-aarch64 -L / "$tmp/one_thread" >/dev/null; then
  echo "arm64: the emulator set-up is broken: a program that starts one thread does not finish under" >&2
  echo "  qemu-aarch64 -L / (check qemu-user and libc6:arm64); this says nothing about tvsplit" >&2
  exit 1
fi

dir=build-arm64
rm -rf "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DTVSPLIT_TESTS=OFF -DTVSPLIT_BENCH=ON >"$tmp/configure.log" || { cat "$tmp/configure.log" >&2; exit 1; }
cmake --build "$dir" -j "$jobs" >"$tmp/build.log" || { cat "$tmp/build.log" >&2; exit 1; }
arm=$dir/tvsplit
readelf -h "$arm" | grep -q AArch64 ||
  { echo "arm64: $arm is not an aarch64 program" >&2; exit 1; }
emulate "$arm" -V

# The images: a photograph-like one (smooth, with a camera's grain; libpng writes its rows with the Sub, Up,
# Average and Paeth filters, which the reader undoes), a palette image and a 16-bit one (taken whole with
# --depth 16).
"$x86/bench/make_photo" examples/scene.png "$tmp/photo.png" 256 --plain
cases=(
  "photo|$tmp/photo.png|"
  "palette|tests/data/pngsuite/basn3p08.png|"
  "16-bit|tests/data/pngsuite/basn2c16.png|-d 16"
)
failures=0 runs=0
check() {
  local label=$1 input=$2
  shift 2
  local status=0
  runs=$((runs + 1))
  rm -f "$tmp"/x86_?.png "$tmp"/arm_?.png
  "$x86/tvsplit" -q "$@" "$input" 0.5 "$tmp/x86_c.png" "$tmp/x86_t.png" || status=$?
  if [ $status -ne 0 ]; then
    echo "FAIL $label: the x86-64 tool failed (status $status)" >&2
    failures=$((failures + 1))
    return
  fi
  emulate "$arm" -q "$@" "$input" 0.5 "$tmp/arm_c.png" "$tmp/arm_t.png" || status=$?
  if [ $status -eq 124 ]; then
    echo "FAIL $label: the aarch64 tool did not finish in 300 s" >&2
    failures=$((failures + 1))
  elif [ $status -ne 0 ]; then
    echo "FAIL $label: the aarch64 tool failed (status $status)" >&2
    failures=$((failures + 1))
  elif ! cmp -s "$tmp/x86_c.png" "$tmp/arm_c.png" || ! cmp -s "$tmp/x86_t.png" "$tmp/arm_t.png"; then
    echo "FAIL $label: the aarch64 outputs differ from the x86-64 ones" >&2
    failures=$((failures + 1))
  else
    echo "same bytes: $label"
  fi
}
for row in "${cases[@]}"; do
  IFS='|' read -r name input options <<<"$row"
  read -r -a extra <<<"$options"
  for threads in 1 2 4; do
    check "$name, -t $threads, to convergence" "$input" -t "$threads" "${extra[@]}"
    check "$name, -t $threads, -i 0" "$input" -t "$threads" -i 0 "${extra[@]}"
  done
done
# Rows wide enough that the reader's threads undo each a span at a time (the NEON filters from within a row).
"$x86/bench/make_photo" examples/scene.png "$tmp/wide.png" 1024 --plain
for threads in 2 4; do
  check "wide photo, -t $threads, -i 0" "$tmp/wide.png" -t "$threads" -i 0
done
# The writer's other compression levels, on the photo.
for level in fast small; do
  check "photo, -t 2, -i 0, -c $level" "$tmp/photo.png" -t 2 -i 0 -c "$level"
done

[ "$failures" -eq 0 ] || { echo "arm64: $failures of $runs runs differ from x86-64" >&2; exit 1; }
echo "arm64: the aarch64 build under qemu-user wrote the x86-64 bytes in all $runs runs"
