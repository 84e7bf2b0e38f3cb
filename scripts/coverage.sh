#!/usr/bin/env bash
# Prints line and branch coverage of src/ from the whole test suite: builds
# with gcc --coverage into build-cov/, runs every test, then asks gcov.
# A report, not a gate.
#
#   bash scripts/coverage.sh          # the summary per file and in total
#   bash scripts/coverage.sh -v       # also keep annotated sources in build-cov/gcov/
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
verbose=${1:-}

flags="--coverage -O0"
cmake -S . -B build-cov -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build build-cov -j "$jobs" >/dev/null
find build-cov -name '*.gcda' -delete
ctest --test-dir build-cov -j "$jobs" >/dev/null || echo "(some tests failed; coverage is of what ran)"

objdir=$(pwd)/build-cov/src/CMakeFiles/dozizovovu.dir
out=build-cov/gcov
rm -rf "$out" && mkdir -p "$out"
src=$(pwd)/src
( cd "$out"
  for f in "$src"/*.cpp; do
    gcov -b $([ "$verbose" = -v ] || echo -n) -o "$objdir/$(basename "$f").o" "$f" 2>/dev/null
  done ) >"$out/summary.txt"

# gcov prints, per source file: "File '...'", "Lines executed:P% of N",
# "Branches executed:...", "Taken at least once:P% of N".  Only files of
# src/*.cpp count (the inline helpers of internal.hpp are reported once per
# source that includes them, in pieces that cannot be added up); a file's
# report ends at the first empty line, before gcov's total of the run.
awk -v src="$src/" '
  /^File / { f = $2; gsub(/\047/, "", f); keep = index(f, src) == 1 && f ~ /\.cpp$/;
             name = substr(f, length(src) + 1); next }
  /^$/ { keep = 0 }
  !keep { next }
  /^Lines executed:/ { split($0, a, /[:% ]+/); p = a[3]; n = $NF; c = int(p * n / 100 + 0.5);
                       better = !(name in ln) || c > lc[name];
                       if (better) { ln[name] = n; lc[name] = c; bn[name] = 0; bc[name] = 0 } }
  /^Taken at least once:/ { if (better) { split($0, a, /[:% ]+/); bn[name] = $NF;
                            bc[name] = int(a[5] * $NF / 100 + 0.5) } }
  function pct(c, n) { return n ? 100 * c / n : 100 }
  END {
    for (n in ln) {
      L += ln[n]; LC += lc[n]; B += bn[n]; BC += bc[n];
      printf "%-16s %6.1f%% (%4d/%4d) %6.1f%% (%4d/%4d)\n", n, pct(lc[n], ln[n]), lc[n], ln[n],
             pct(bc[n], bn[n]), bc[n], bn[n] | "sort";
    }
    close("sort");
    printf "%-16s %6.1f%% (%4d/%4d) %6.1f%% (%4d/%4d)\n", "total", pct(LC, L), LC, L,
           pct(BC, B), BC, B;
  }' "$out/summary.txt" | { printf '%-16s %18s %20s\n' "src/" "lines" "branches taken"; cat; }
