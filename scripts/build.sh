#!/usr/bin/env bash
# Builds the two deliverables, liborvena64.so.2 (aarch64) and
# liborvena32.so.2 (armhf), into dist/: each stripped, with its debug
# information beside it in <file>.debug (named by its .gnu_debuglink).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
# Build directories of their own: the test presets' directories keep their
# tests and benchmarks on.
for preset in aarch64 armhf; do
  cmake --preset "$preset" -B "build/dist-$preset" -DORVENA_BUILD_TESTS=OFF -DORVENA_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "build/dist-$preset" --target orvena
done
rm -rf dist
mkdir dist
cp -a build/dist-aarch64/liborvena64.so* build/dist-armhf/liborvena32.so* dist/
ls -l dist
