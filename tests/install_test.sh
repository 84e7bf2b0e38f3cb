#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the installed files,
# then builds and runs two consumers against that copy only: a C program
# through pkg-config and a C++ program through find_package.  A third builds
# the library from the source tree with add_subdirectory.
# usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER GENERATOR [SKIP_INSTALL_RPATH]
# SKIP_INSTALL_RPATH is the build's CMAKE_SKIP_INSTALL_RPATH (a packager's
# switch: installed programs then rely on the loader's cache alone).
set -euo pipefail
build=$1 src=$2 cc=$3 cxx=$4 generator=$5 skip_rpath=${6:-OFF}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$prefix" && dirname "$(find . -name dozizovovu.so.1 | head -n 1)")
[ "$libdir" != . ] || fail "dozizovovu.so.1 not installed"
libdir=$prefix/${libdir#./}
for f in "$libdir/dozizovovu.so.1" "$libdir/dozizovovu.so" "$prefix/include/zel.h" \
         "$prefix/include/zel.hpp" "$prefix/include/zel_version.h" "$prefix/bin/zel" "$libdir/pkgconfig/dozizovovu.pc" \
         "$libdir/cmake/dozizovovu/dozizovovu-config.cmake" \
         "$libdir/cmake/dozizovovu/dozizovovu-config-version.cmake" \
         "$prefix/share/man/man1/zel.1" "$prefix/share/man/man3/dozizovovu.3"; do
  [ -e "$f" ] || fail "missing ${f#"$prefix"/}"
done
for link in dozizovovu.so libdozizovovu.so libdozizovovu.so.1; do
  [ -L "$libdir/$link" ] || fail "$link is not a link"
  [ "$(readlink "$libdir/$link")" = dozizovovu.so.1 ] || fail "$link points elsewhere"
done

# ldconfig, given only the libdir (-n: none of the system's directories, and
# no cache), finds dozizovovu.so.1 there under its soname, which is what
# enters it into the loader cache and lets programs run without
# LD_LIBRARY_PATH; and it leaves the installed files and links as they are.
ldconfig=$(PATH=$PATH:/sbin:/usr/sbin command -v ldconfig) || fail "ldconfig not found"
"$ldconfig" -n -v "$libdir" >"$work/ldconfig.txt" 2>&1 || fail "ldconfig -n failed: $(cat "$work/ldconfig.txt")"
awk -v dir="$libdir" '/^[^\t]/ { here = index($0, dir ":") == 1 }
  here && $1 == "dozizovovu.so.1" && $2 == "->" { found = 1 } END { exit !found }' "$work/ldconfig.txt" ||
  fail "ldconfig did not find dozizovovu.so.1 in $libdir: $(cat "$work/ldconfig.txt")"
[ -f "$libdir/dozizovovu.so.1" ] && [ ! -L "$libdir/dozizovovu.so.1" ] ||
  fail "ldconfig replaced dozizovovu.so.1"
for link in dozizovovu.so libdozizovovu.so libdozizovovu.so.1; do
  [ "$(readlink "$libdir/$link")" = dozizovovu.so.1 ] || fail "ldconfig changed the link $link"
done
# As root, the cache itself: ldconfig confined (-r) to the test's own
# directory builds one holding dozizovovu.so.1 from the libdir and nothing
# of the system's.
if [ "$(id -u)" = 0 ]; then
  inside=${libdir#"$work"}
  "$ldconfig" -r "$work" -C /ld.so.cache "$inside" 2>"$work/ldconfig.err" ||
    fail "ldconfig -r failed: $(cat "$work/ldconfig.err")"
  "$ldconfig" -p -C "$work/ld.so.cache" >"$work/ld.so.cache.txt"
  awk -v file="$inside/dozizovovu.so.1" '$1 == "dozizovovu.so.1" && $NF == file { found = 1 }
    END { exit !found }' "$work/ld.so.cache.txt" ||
    fail "ldconfig did not cache dozizovovu.so.1; the cache holds: $(cat "$work/ld.so.cache.txt")"
fi

# One page under man3 for each exported function, and for nothing else,
# each leading to dozizovovu(3): `man zel_set` works like `man dozizovovu`.
mandir=$prefix/share/man
exported=$(nm -D --defined-only "$libdir/dozizovovu.so.1" | awk '$3 ~ /^zel_/ { sub(/@.*/, "", $3); print $3 }' | sort)
[ -n "$exported" ] || fail "no exported zel_ function found"
pages=$(cd "$mandir/man3" && ls zel_*.3 2>/dev/null | sed 's/\.3$//' | sort)
[ "$pages" = "$exported" ] || fail "man3 pages and exported functions differ:
$(diff <(echo "$exported") <(echo "$pages") || true)"
for fn in $exported; do
  [ "$(cat "$mandir/man3/$fn.3")" = ".so man3/dozizovovu.3" ] || fail "man3/$fn.3 does not lead to dozizovovu(3)"
done
if command -v man >/dev/null; then
  for fn in $exported; do
    MANWIDTH=80 man -M "$mandir" 3 "$fn" 2>/dev/null | grep -q "^DOZIZOVOVU(3)" ||
      fail "man $fn does not show dozizovovu(3)"
  done
fi

# The installed tool finds the installed library by itself, through its
# relative RUNPATH; a build without install RPATHs gives it none at all, and
# there it is run with the libdir given.
runpath=$(readelf -d "$prefix/bin/zel" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
case $skip_rpath in
  1|ON)
    [ -z "$runpath" ] || fail "installed zel has the search path '$runpath' in a build without install RPATHs"
    zel() { LD_LIBRARY_PATH=$libdir "$prefix/bin/zel" "$@"; } ;;
  *)
    [ -n "$runpath" ] || fail "installed zel has no RUNPATH"
    zel() { env -u LD_LIBRARY_PATH "$prefix/bin/zel" "$@"; } ;;
esac
printf '# sample\nport=8080\n' > "$work/app.conf"
zel set "$work/app.conf" port 9090
[ "$(zel get "$work/app.conf" port)" = 9090 ] || fail "installed zel did not edit"

# One version everywhere: the pkg-config file, the tool, the man pages'
# headers, the C headers and the library (the consumer below prints both
# of those).
version=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --modversion dozizovovu)
[ -n "$version" ] || fail "pkg-config gives no version"
out=$(zel --version)
[ "$out" = "zel (dozizovovu) $version" ] || fail "zel --version printed: $out"
for page in man1/zel.1 man3/dozizovovu.3; do
  header=$(grep -m 1 "^\.TH " "$prefix/share/man/$page")
  [ "$header" != "${header/\"dozizovovu $version\"/}" ] || fail "$page has the header: $header"
done

# C through pkg-config, seeing only the installed prefix.
flags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs dozizovovu)
case $flags in *"$src"*|*"$build"*) fail "pkg-config points into the tree: $flags" ;; esac
case " $flags " in *" -ldozizovovu "*) ;; *) fail "pkg-config does not link with -ldozizovovu: $flags" ;; esac
# shellcheck disable=SC2086  # the flags are words
"$cc" -Wall -Wextra -o "$work/c-consumer" "$src/tests/consumer/consumer.c" $flags
needed=$(readelf -d "$work/c-consumer" | sed -n 's/.*(NEEDED).*\[\(dozizovovu.*\)\].*/\1/p')
[ "$needed" = dozizovovu.so.1 ] || fail "the C consumer needs '${needed}', not dozizovovu.so.1"
out=$(LD_LIBRARY_PATH="$libdir" "$work/c-consumer")
[ "$out" = "port=9090 count=1 version=$version/$version" ] || fail "C consumer printed: $out"

# C++ through find_package.
cmake -S "$src/tests/consumer" -B "$work/cxx" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/cxx" >/dev/null
out=$("$work/cxx/consumer")
[ "$out" = $'port=9090\nhost=h' ] || fail "C++ consumer printed: $out"
ldd "$work/cxx/consumer" | grep -q "$libdir/dozizovovu.so.1" || fail "C++ consumer not linked to the installed copy"

# C++ in a project that builds the library with add_subdirectory: the same
# target name, and the library's tests left out, so GoogleTest (hidden
# here) is not needed.
if ! cmake -S "$src/tests/consumer/subproject" -B "$work/sub" -G "$generator" \
       -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DZEL_SOURCE_DIR="$src" \
       -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/sub.log" 2>&1 ||
   ! cmake --build "$work/sub" --target consumer >>"$work/sub.log" 2>&1; then
  cat "$work/sub.log" >&2
  fail "the add_subdirectory consumer did not build"
fi
out=$("$work/sub/consumer")
[ "$out" = $'port=9090\nhost=h' ] || fail "add_subdirectory consumer printed: $out"
echo "install test: installed files, pkg-config C consumer, find_package and add_subdirectory C++ consumers all fine"
