#!/usr/bin/env bash
# Builds the two deliverables, liborvena64.so.2 (aarch64) and
# liborvena32.so.2 (armhf), into dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mkdir -p dist
for preset in aarch64 armhf; do
  cmake --preset "$preset" -DORVENA_BUILD_TESTS=OFF -DORVENA_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build --preset "$preset" --target orvena
done
cp -a build/aarch64/liborvena64.so* build/armhf/liborvena32.so* dist/
ls -l dist
