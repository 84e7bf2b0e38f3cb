#!/usr/bin/env bash
# Checks that debian/ keeps up with the project: the changelog's latest
# entry is the version CMake builds, and the symbols file names the
# library's SONAME and lists exactly the functions the built object
# exports, none of them added in a version newer than that.
#
# usage: check_debian.sh LIBRARY SOURCE_DIR VERSION
set -euo pipefail
lib=$1 src=$2 version=$3
failed=0
fail() { echo "FAIL: $*"; failed=1; }

entry=$(sed -n '1s/^dozizovovu (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ "$entry" = "$version" ] ||
  fail "debian/changelog's latest entry is '${entry}', the project's VERSION $version"

symbols=$src/debian/dozizovovu1.symbols
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$(head -n 1 "$symbols")" = "$soname dozizovovu1 #MINVER#" ] ||
  fail "debian/dozizovovu1.symbols starts '$(head -n 1 "$symbols")', not with the SONAME $soname"
exported=$(nm -D --defined-only "$lib" | awk '$3 ~ /^zel_/ { sub(/@.*/, "", $3); print $3 }' | sort)
listed=$(awk '/^ / { sub(/@.*/, "", $1); print $1 }' "$symbols" | sort)
[ "$listed" = "$exported" ] || fail "debian/dozizovovu1.symbols and the exports differ:
$(diff <(echo "$exported") <(echo "$listed") || true)"
while read -r name added; do
  newest=$(printf '%s\n%s\n' "$added" "$version" | sort -V | tail -n 1)
  [ "$newest" = "$version" ] || fail "$name is listed as added in $added, after $version"
done < <(awk '/^ / { sub(/@.*/, "", $1); print $1, $2 }' "$symbols")

[ "$failed" = 0 ] && echo "debian/ follows version $version and the ${soname} exports"
exit "$failed"
