#!/usr/bin/env bash
# Builds the library, the tool and the benchmark in Release and runs it:
# every figure as a ratio to the others of the same run (the tool as whole
# processes beside grep and cat), then each performance target, met or not.
# Installs the peers it measures against (GLib, inih) when they are missing.
# Exits non-zero when a target is not met.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in libglib2.0-dev libinih-dev pkg-config; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${need[@]}"
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZEL_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target zel-bench >/dev/null

# The files it writes (the edit cycle's, the tool's 2,000,000-line file) go
# to a tmpfs when there is one, so that the figures are the libraries' and
# the tool's work rather than the disk's.
dir=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && dir=/dev/shm
G_SLICE=always-malloc ./build-bench/bench/zel-bench "$dir"
