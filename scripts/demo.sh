#!/usr/bin/env bash
# Builds the library and the zel tool, then edits a copy of
# examples/sample.conf with zel: a get, a set, and the file that results.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zel zel-demo >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/sample.conf "$work/sample.conf"
tool=$PWD/build/tools/zel
zel() { "$tool" "$@"; }
cd "$work"
conf=sample.conf

# Prints a command as typed, then runs it with its errors shown in line.
show() { printf '$ %s\n' "$*"; "$@" 2>&1; }

echo "---- the file before ----"
cat "$conf"
echo "---- edits with zel ----"
show zel get "$conf" port
show zel set "$conf" port 9090 tls on workers 4
show zel unset "$conf" path
show zel get "$conf" PORT
show zel count "$conf"
printf '$ zel set %s evil $'"'"'1\\nadmin=yes'"'"'\n' "$conf"
zel set "$conf" evil $'1\nadmin=yes' 2>&1 || echo "(exit status $?: refused; the file is untouched)"
echo "---- the file after (comments, blank lines and order kept) ----"
cat "$conf"
