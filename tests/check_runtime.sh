#!/usr/bin/env bash
# Checks what the built shared object asks of the system and offers to it:
# SONAME dozizovovu.so.1, libc.so.6 as its only NEEDED library, and the
# zel_ functions listed below as its only defined dynamic symbols, every
# one of them.
#
# Usage: check_runtime.sh LIBRARY [skip]
# With "skip" (the sanitizer build, whose object needs the sanitizer
# runtimes) it exits 77, which CTest reports as skipped.
set -euo pipefail

lib=${1:?usage: check_runtime.sh LIBRARY [skip]}
if [ "${2:-}" = skip ]; then
  echo "skipped: a sanitizer build needs the sanitizer runtimes"
  exit 77
fi

exports=(
  zel_load_buf_opt zel_load_buf zel_load_opt zel_load zel_unload
  zel_get zel_get_count zel_get_all zel_free_items
  zel_set zel_set_batch zel_unset
  zel_get_in zel_set_in zel_unset_in zel_section_name_valid
  zel_add zel_add_in
  zel_enum_init zel_enum_next zel_enum_section zel_enum_end
  zel_enum_key zel_enum_set zel_enum_unset zel_enum_lines zel_enum_insert
  zel_enum_is_header
  zel_commit zel_write_to zel_first_eol zel_set_default_eol zel_journal_path zel_version
)

failed=0
fail() { echo "FAIL: $*"; failed=1; }

dynamic=$(readelf -d "$lib")

soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p' <<<"$dynamic")
[ "$soname" = dozizovovu.so.1 ] || fail "SONAME is '${soname}', not dozizovovu.so.1"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p' <<<"$dynamic")
[ -n "$needed" ] || fail "no NEEDED entry at all (libc.so.6 expected)"
while read -r name; do
  [ -z "$name" ] || [ "$name" = libc.so.6 ] || fail "needs $name"
done <<<"$needed"

symbols=$(nm -D --defined-only "$lib")
declare -A seen=()
while read -r _ type name; do
  [ -n "${name:-}" ] || continue
  name=${name%%@*}
  known=0
  for e in "${exports[@]}"; do [ "$name" = "$e" ] && known=1; done
  if [ "$known" = 0 ]; then
    fail "exports $name ($type)"
  elif [ "$type" != T ]; then
    fail "$name is exported as type $type, not as a function (T)"
  fi
  seen[$name]=1
done <<<"$symbols"
for e in "${exports[@]}"; do
  [ -n "${seen[$e]:-}" ] || fail "does not export $e"
done

if [ "$failed" != 0 ]; then
  echo "--- readelf -d"; echo "$dynamic"
  echo "--- nm -D --defined-only"; echo "$symbols"
  exit 1
fi
echo "ok: SONAME $soname, NEEDED $(paste -sd " " <<<"$needed"), ${#exports[@]} zel_ functions"
