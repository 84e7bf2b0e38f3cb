#!/usr/bin/env bash
# Builds the library, the zel tool and the C example in build-demo/, without
# the tests, so that a compiler and CMake are all it needs.  Then edits a
# copy of examples/sample.conf in a temporary directory, first with zel (a
# get, a set, and the file that results), then through the C API
# (examples/demo.c).  Nothing is left behind in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f build-demo/CMakeCache.txt ] && generator=()  # keep the one it was made with
cmake -S . -B build-demo "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build build-demo -j "$(nproc 2>/dev/null || echo 2)" --target zel zel-demo >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/sample.conf "$work/sample.conf"
tool=$PWD/build-demo/tools/zel
demo=$PWD/build-demo/examples/zel-demo
sample=$PWD/examples/sample.conf
zel() { "$tool" "$@"; }
cd "$work"
conf=sample.conf

# Prints a command as typed, then runs it with its errors shown in line.
show() { printf '$ %s\n' "$*"; "$@" 2>&1; }

echo "==== the zel tool ===="
echo "---- the file before ----"
cat "$conf"
echo "---- edits with zel ----"
show zel get --section server "$conf" port
show zel set -s server "$conf" port 9090 tls on workers 4
show zel unset -s logging "$conf" path
show zel --ignore-case get -s SERVER "$conf" PORT
show zel count "$conf"
show zel list "$conf"
printf '$ zel get %s port\n' "$conf"
zel get "$conf" port 2>&1 || echo "(exit status $?: port is under [server], so say which section)"
printf '$ zel set %s workers 8\n' "$conf"
zel set "$conf" workers 8 2>&1 || echo "(exit status $?: every pair is in a section, so a new key needs one)"
show zel set --changed -s server "$conf" port 9090
printf '$ zel set %s evil $'"'"'1\\nadmin=yes'"'"'\n' "$conf"
zel set "$conf" evil $'1\nadmin=yes' 2>&1 || echo "(exit status $?: refused; the file is untouched)"
echo "---- the file after (comments, blank lines and order kept) ----"
cat "$conf"

echo
echo "==== the same kind of tour through the C API (examples/demo.c) ===="
"$demo" "$sample" "$work/copy.conf"
