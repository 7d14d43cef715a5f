#!/usr/bin/env bash
# Builds and runs every test: host, host with AddressSanitizer+UBSan, host
# with ThreadSanitizer, then the aarch64 and armhf builds under qemu-user.
# Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=${ORVENA_PRESETS:-"host host-asan host-tsan aarch64 armhf"}
for preset in $presets; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
