#!/usr/bin/env bash
# Checks that the zel tool asks the dynamic loader for the C library (and
# the loader itself) and the library's shared object only: the C++ runtime
# is linked into it.
#
# Usage: check_tool_runtime.sh TOOL [skip]
# With "skip" (a sanitizer build, whose programs need the sanitizer
# runtimes) it exits 77, which CTest reports as skipped.
set -euo pipefail

tool=${1:?usage: check_tool_runtime.sh TOOL [skip]}
if [ "${2:-}" = skip ]; then
  echo "skipped: a sanitizer build needs the sanitizer runtimes"
  exit 77
fi

needed=$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
failed=0
while read -r name; do
  case "$name" in
    libc.so.6 | ld-linux*.so.* | dozizovovu.so.1) ;;
    *) echo "FAIL: the tool needs $name"; failed=1 ;;
  esac
done <<<"$needed"
grep -qx libc.so.6 <<<"$needed" || { echo "FAIL: no NEEDED libc.so.6"; failed=1; }
grep -qx dozizovovu.so.1 <<<"$needed" || { echo "FAIL: no NEEDED dozizovovu.so.1"; failed=1; }
[ "$failed" = 0 ] || exit 1
echo "ok: the tool needs $(paste -sd " " <<<"$needed")"
