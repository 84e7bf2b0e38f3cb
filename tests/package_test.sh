#!/usr/bin/env bash
# Builds the Debian packages from a temporary copy of the source tree,
# checks them (blhc on the build log, lintian on the .changes, the symbols
# check biting both ways), installs them with apt-get, uses them as a
# developer and an administrator would, then removes them and checks that
# none of their files and none of the packages are left.  Needs root,
# dpkg-buildpackage, debhelper, lintian, blhc, man, cmake and a C compiler.
#
# usage: package_test.sh [--with-tests]
# The package build leaves the test suite out (DEB_BUILD_OPTIONS=nocheck),
# as CI has just run it on the same tree; --with-tests runs it there too.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
with_tests=no
[ "${1:-}" != --with-tests ] || with_tests=yes

fail() { echo "package test: $*" >&2; exit 1; }
# Every command the test starts ends within a bound: t SECONDS COMMAND...
t() { local limit=$1; shift; timeout --kill-after=10 "$limit" "$@"; }

[ "$(id -u)" = 0 ] || fail "must run as root (it installs and removes packages)"
for tool in dpkg-buildpackage dh lintian blhc apt-get man cmake cc pkg-config; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
ldconfig=$(PATH=$PATH:/sbin:/usr/sbin command -v ldconfig) || fail "ldconfig not found"

packages=(dozizovovu1 dozizovovu-dev zel)
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null) || true
  if [ "${status:1:1}" = i ]; then
    fail "$p is installed already: remove it first (this test leaves the machine as it found it)"
  fi
done

version=$(sed -n 's/^project(dozizovovu VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no VERSION in CMakeLists.txt"
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

work=$(mktemp -d)
installed=no
apt_get() {
  DEBIAN_FRONTEND=noninteractive t 600 apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}
# The three packages are purged on the way out, also when a check failed
# half-way; nothing else is touched (other programs may install and remove
# packages meanwhile).
cleanup() {
  if [ "$installed" = yes ]; then apt_get purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The copy: the files git knows (tracked, or new and not ignored) of a
# checkout, so that none of its build directories comes along; all of a
# tree without git but its build directories.
tree=$work/dozizovovu
mkdir "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do
       if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
     done | tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  tar -C "$src" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$tree"
fi

# One job, so that every compiler line stands whole in the log for blhc.
options="parallel=1"
profiles=""
if [ "$with_tests" = no ]; then options="nocheck $options"; profiles="-Pnocheck"; fi
log=$work/build.log
# shellcheck disable=SC2086  # $profiles is empty or one word
if ! (cd "$tree" && DEB_BUILD_OPTIONS=$options t 1800 dpkg-buildpackage -us -uc -b $profiles) >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  fail "dpkg-buildpackage failed"
fi
changes=$work/dozizovovu_${version}_$arch.changes
[ -f "$changes" ] || fail "no $(basename "$changes"): the changelog's version is not CMake's $version"
for p in "${packages[@]}"; do
  [ -f "$work/${p}_${version}_$arch.deb" ] || fail "no ${p}_${version}_$arch.deb"
done

# The hardening flags of dpkg-buildflags reached every compiler and linker
# command (blhc reads them from the log).
if ! blhc --arch="$arch" "$log" >"$work/blhc.txt" 2>&1; then
  cat "$work/blhc.txt" >&2
  fail "blhc found commands without the hardening flags"
fi

# lintian: no error and no warning on any of the built packages.
status=0
t 600 lintian --fail-on error,warning --display-info "$changes" >"$work/lintian.txt" 2>&1 || status=$?
echo "lintian on $(basename "$changes"):"
grep -v 'running with root privileges' "$work/lintian.txt" || echo "(nothing to report)"
[ "$status" = 0 ] || fail "lintian reported errors or warnings (status $status)"

# The symbols check of the build bites both ways: an export left out of the
# symbols file, and a function of an earlier release that the library no
# longer exports, each fail dh_makeshlibs as the package build runs it.
# (dpkg-gensymbols counts a listed function as lost only when the version
# that added it is older than the one being built.)
symbols=$tree/debian/dozizovovu1.symbols
cp "$symbols" "$work/symbols.orig"
while IFS='|' read -r what edit; do
  cp "$work/symbols.orig" "$symbols"
  eval "$edit"
  if (cd "$tree" && t 120 debian/rules override_dh_makeshlibs) >"$work/makeshlibs.log" 2>&1; then
    fail "dh_makeshlibs passed with $what"
  fi
done <<'EOF'
zel_get left out of the symbols file|sed -i '/ zel_get@/d' "$symbols"
a function of release 0.9 that the library lacks|echo ' zel_gone@Base 0.9' >>"$symbols"
EOF
cp "$work/symbols.orig" "$symbols"
(cd "$tree" && t 120 debian/rules override_dh_makeshlibs) >"$work/makeshlibs.log" 2>&1 ||
  fail "dh_makeshlibs failed with the symbols file as it is: $(cat "$work/makeshlibs.log")"

# What the packages hold, and which of those paths are there before the
# install (directories such as /usr/share/man are, and stay).
debs=()
for p in "${packages[@]}"; do
  deb=$work/${p}_${version}_$arch.deb
  debs+=("$deb")
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^\.\?$' >>"$work/paths"
done
sort -u -o "$work/paths" "$work/paths"
while IFS= read -r path; do
  if [ ! -e "$path" ] && [ ! -L "$path" ]; then echo "$path"; fi
done <"$work/paths" >"$work/new-paths"
[ -s "$work/new-paths" ] || fail "every path of the packages exists before their install"

# The install adds the three packages and nothing else: what apt would
# install beside them could not be told apart, at the purge, from what
# another program installed meanwhile.
apt_get install -s --no-install-recommends "${debs[@]}" >"$work/simulate.log" 2>&1 ||
  fail "apt-get cannot install the packages: $(tail -n 20 "$work/simulate.log")"
would=$(awk '$1 == "Inst" { print $2 }' "$work/simulate.log" | LC_ALL=C sort | tr '\n' ' ')
[ "$would" = "dozizovovu-dev dozizovovu1 zel " ] ||
  fail "apt-get would install '$would', not the three packages alone"
installed=yes
apt_get install --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
  fail "apt-get install failed: $(tail -n 20 "$work/install.log")"

# Each file is in the package made for it.
lib=/usr/lib/$triplet
while read -r package path; do
  owner=$(dpkg-query -S "$path" 2>/dev/null | sed 's/:.*//') || true
  [ "$owner" = "$package" ] || fail "$path belongs to '${owner:-no package}', not $package"
done <<EOF
dozizovovu1 $lib/dozizovovu.so.1
dozizovovu1 $lib/libdozizovovu.so.1
dozizovovu-dev $lib/libdozizovovu.so
dozizovovu-dev /usr/include/zel.h
dozizovovu-dev /usr/include/zel.hpp
dozizovovu-dev /usr/include/zel_version.h
dozizovovu-dev $lib/pkgconfig/dozizovovu.pc
dozizovovu-dev $lib/cmake/dozizovovu/dozizovovu-config.cmake
dozizovovu-dev /usr/share/man/man3/dozizovovu.3.gz
dozizovovu-dev /usr/share/man/man3/zel_set.3.gz
zel /usr/bin/zel
zel /usr/share/man/man1/zel.1.gz
EOF

# A C program built through pkg-config runs from the loader's cache alone:
# no LD_LIBRARY_PATH, no RUNPATH.
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH MANPATH
flags=$(pkg-config --cflags --libs dozizovovu) || fail "pkg-config does not know dozizovovu"
# shellcheck disable=SC2086  # the flags are words
t 120 cc -Wall -Wextra -o "$work/c-consumer" "$src/tests/consumer/consumer.c" $flags ||
  fail "the C program did not build with: $flags"
case $(readelf -d "$work/c-consumer") in *'(RUNPATH)'*|*'(RPATH)'*) fail "the C program has a search path" ;; esac
out=$(t 30 "$work/c-consumer") || fail "the C program failed: $out"
lib_version=${out##*/}
[ "$out" = "port=9090 count=1 version=$version/$version" ] || fail "the C program printed: $out"

# The tool on PATH gives the version zel_version() gives, and edits.
[ "$(command -v zel)" = /usr/bin/zel ] || fail "zel on PATH is $(command -v zel)"
out=$(t 30 zel --version)
[ "$out" = "zel (dozizovovu) $lib_version" ] || fail "zel --version printed '$out', zel_version() '$lib_version'"
printf '# sample\nport = 8080\n' >"$work/app.conf"
t 30 zel set "$work/app.conf" port 9090
[ "$(cat "$work/app.conf")" = $'# sample\nport = 9090' ] || fail "zel set wrote: $(cat "$work/app.conf")"

# find_package(dozizovovu) finds the installed CMake package by itself.
t 300 cmake -S "$src/tests/consumer" -B "$work/cxx" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cxx.log" 2>&1 &&
  t 300 cmake --build "$work/cxx" >>"$work/cxx.log" 2>&1 || fail "the find_package consumer did not build: $(cat "$work/cxx.log")"
grep -qx "dozizovovu_DIR:PATH=$lib/cmake/dozizovovu" "$work/cxx/CMakeCache.txt" ||
  fail "find_package used $(grep '^dozizovovu_DIR' "$work/cxx/CMakeCache.txt")"
out=$(t 30 "$work/cxx/consumer")
[ "$out" = $'port=9090\nhost=h' ] || fail "the find_package consumer printed: $out"

# The manual pages open by name.
while read -r section page header; do
  shown=$(MANWIDTH=80 t 60 man "$section" "$page" 2>&1) || fail "man $section $page failed: $shown"
  [ "${shown%%[[:space:]]*}" = "$header" ] || fail "man $section $page does not show $header: ${shown:0:200}"
done <<'EOF'
3 zel_set DOZIZOVOVU(3)
3 dozizovovu DOZIZOVOVU(3)
1 zel ZEL(1)
EOF

# Removal leaves none of the packages, none of their files, none of the
# directories they brought and no entry in the loader's cache.
apt_get purge "${packages[@]}" >"$work/purge.log" 2>&1 || fail "apt-get purge failed: $(tail -n 20 "$work/purge.log")"
installed=no
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null) || true
  [ -z "$status" ] || [ "${status:1:1}" = n ] || fail "$p is in the state '$status' after the purge"
done
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after the purge"; fi
done <"$work/new-paths"
case $("$ldconfig" -p) in *dozizovovu*) fail "the loader's cache still lists dozizovovu" ;; esac

for p in "${packages[@]}"; do
  printf 'package test: %s_%s_%s.deb, %s bytes\n' "$p" "$version" "$arch" "$(stat -c %s "$work/${p}_${version}_$arch.deb")"
done
echo "package test: built, lintian clean, installed, used, removed: all fine"
