#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs each
# for a bounded time, as many at once as there are processors. Fails on any finding: a crash, a leak, a broken
# property, an input that runs out of memory or time. Findings are left in build-fuzz/findings/<target>/; once
# fixed, copy them to tests/data/fuzz/<target>/, where every test build replays them.
#
# Each fuzzer runs TVSPLIT_FUZZ_SECONDS (default 60). With fewer processors than fuzzers the default shrinks
# in proportion (not below 15 s), so the stage takes about a minute on any machine.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-fuzz
rm -rf "$dir"
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTVSPLIT_FUZZ=ON -DTVSPLIT_TESTS=OFF -DTVSPLIT_SANITIZE=address,undefined >/dev/null
# One target per io_png reader and the round trip, as the build defines them.
mapfile -t targets <"$dir/fuzz/targets.txt"

jobs=$(nproc)
if [ -n "${TVSPLIT_FUZZ_SECONDS:-}" ]; then
  seconds=$TVSPLIT_FUZZ_SECONDS
elif [ "$jobs" -ge ${#targets[@]} ]; then
  seconds=60
else
  seconds=$((60 * jobs / ${#targets[@]}))
  [ "$seconds" -ge 15 ] || seconds=15
fi

cmake --build "$dir" --target fuzzers -j "$jobs"

# The seed corpus: the PNG test suite, decoder regressions, hostile headers and earlier findings.
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  cp tests/data/pngsuite/*.png tests/data/crashers/*.png tests/data/hostile/*.png "$dir/corpus/$t/"
  if [ -d "tests/data/fuzz/$t" ]; then cp "tests/data/fuzz/$t"/* "$dir/corpus/$t/"; fi
done

run_one() {
  local t=$1
  # close_fd_mask=3 silences libpng's messages; libFuzzer keeps its own report on a duplicate of stderr.
  "$dir/fuzz/fuzz_$t" "$dir/corpus/$t" -dict=fuzz/png.dict -max_total_time="$seconds" -max_len=8192 \
    -timeout=20 -rss_limit_mb=2560 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$t/" >"$dir/findings/$t.log" 2>&1
}
export -f run_one
export dir seconds

echo "fuzzing ${#targets[@]} targets for ${seconds} s each, $jobs at a time"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1

printf '%-14s %12s %10s %8s\n' target executions "corpus" findings
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/findings/$t.log" | tail -1)
  found=$(find "$dir/findings/$t" -type f | wc -l)
  printf '%-14s %12s %10s %8s\n' "$t" "${runs:-?}" "$(find "$dir/corpus/$t" -type f | wc -l)" "$found"
  if [ "$found" -ne 0 ]; then
    status=1
    tail -n 40 "$dir/findings/$t.log"
  fi
done
exit $status
