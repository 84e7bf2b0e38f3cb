#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan+UBSan) and runs each for a
# bounded time, starting from the seed corpus in fuzz/corpus/.  Fails on any
# crash, leak, sanitizer report or broken property.
#
#   bash scripts/fuzz.sh          # 30 seconds per harness
#   bash scripts/fuzz.sh 3600     # a longer run: one hour per harness
#
# New inputs go to a scratch corpus, not into fuzz/corpus/; a failing input
# is kept in build-fuzz/artifacts/ for replay (./build-fuzz/fuzz/fuzz_ops FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_FUZZ=ON \
  -DBUILD_TESTING=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_ops fuzz_roundtrip

mkdir -p build-fuzz/artifacts
# A memory filesystem, where there is one, keeps the sync of each commit cheap.
scratch=$(mktemp -d -p "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
trap 'rm -rf "$scratch"' EXIT
for harness in ops roundtrip; do
  mkdir -p "$scratch/$harness"
  log="$scratch/$harness.log"
  printf 'fuzzing %s for %s s\n' "$harness" "$seconds"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      TMPDIR="$scratch" ./build-fuzz/fuzz/fuzz_$harness -max_total_time="$seconds" \
      -print_final_stats=1 -max_len=4096 -timeout=10 \
      -artifact_prefix="build-fuzz/artifacts/$harness-" \
      "$scratch/$harness" "fuzz/corpus/$harness" >"$log" 2>&1; then
    tail -n 60 "$log"
    printf 'fuzz_%s FAILED; input kept in build-fuzz/artifacts/\n' "$harness"
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  printf 'fuzz_%s: %s executions, %s, no failure\n' "$harness" "${execs:-?}" "${cov:-cov: ?}"
done
