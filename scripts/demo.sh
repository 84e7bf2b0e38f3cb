#!/usr/bin/env bash
# Builds the library and runs the bundled example on a copy of its sample.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zel-demo >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/examples/zel-demo examples/sample.conf "$work/sample.conf"
