#!/usr/bin/env bash
# Builds the library and runs every test: the normal build, the same test
# programs again under valgrind's memcheck, the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the overlapping lookups
# under ThreadSanitizer, then each fuzzing harness for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==== %s ====\n' "$*"; }

step "build and test (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

step "test programs under valgrind memcheck"
# Every program made by zel_add_test (CMake lists them in
# test-programs.txt), run whole; zero errors and zero definite or indirect
# leaks.  Allocators that a test defines itself are left to forward to the
# C library's.  Each program has ten minutes.  Valgrind reports to a log of
# its own, so that a failure shows its errors ("==pid==" lines) apart from
# the program's output and from valgrind's notes ("--pid--" lines, such as
# a system call it does not know).
mapfile -t programs < build/tests/test-programs.txt
vglogs=$(mktemp -d)
trap 'rm -rf "$vglogs"' EXIT
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c '
  log="$0/$(basename "$1").log"
  if timeout --kill-after=10 600 valgrind --quiet --error-exitcode=99 --leak-check=full \
       --errors-for-leak-kinds=definite,indirect --trace-children=no \
       --soname-synonyms=somalloc=nouserintercepts --log-file="$log.valgrind" \
       "$1" >"$log" 2>&1; then
    echo "memcheck clean: $1"
  else
    status=$?
    echo "--- $1 (status $status): the end of its output"; tail -n 40 "$log"
    echo "--- valgrind'"'"'s errors"; grep -E "^==[0-9]+==" "$log.valgrind" | head -n 150
    echo "memcheck FAILED: $1"; exit 255
  fi' "$vglogs" {}

step "build and test under ASan+UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON -DBUILD_TESTING=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

step "lookups that overlap, under ThreadSanitizer"
# Queries on one handle may run side by side, and the first lookup builds
# the index: the tests of that run with every access checked for races.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE_THREAD=ON \
  -DBUILD_TESTING=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-tsan -j "$jobs" --target index_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -R '^IndexBuild\.'

step "fuzzing, 30 s per harness"
bash scripts/fuzz.sh 30

step "all tests passed"
