#!/usr/bin/env bash
# Builds and runs every test: host, host with AddressSanitizer+UBSan, host
# with ThreadSanitizer, the stress program for a minute under each sanitizer,
# the fuzz target for five minutes, then the aarch64 and armhf builds under
# qemu-user. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=${ORVENA_PRESETS:-"host host-asan host-tsan aarch64 armhf"}
stress_seconds=${ORVENA_STRESS_SECONDS:-60}
fuzz_seconds=${ORVENA_FUZZ_SECONDS:-300}

run_preset() {
  echo "=== $1 ==="
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1"
}

for preset in $presets; do
  case $preset in aarch64|armhf) continue ;; esac
  run_preset "$preset"
done

if [[ " $presets " == *" host-tsan "* && " $presets " == *" host-asan "* && $stress_seconds -gt 0 ]]; then
  echo "=== stress, ${stress_seconds} s under ThreadSanitizer ==="
  build/host-tsan/tests/stress/orvena_stress "$stress_seconds"
  echo "=== stress, ${stress_seconds} s under AddressSanitizer and LeakSanitizer ==="
  ASAN_OPTIONS=detect_leaks=1 build/host-asan/tests/stress/orvena_stress "$stress_seconds"
fi

# The real-libusb stress: ThreadSanitizer with no suppression for libusb.
if [[ " $presets " == *" host-tsan "* && $stress_seconds -gt 0 ]]; then
  libusb_stress_seconds=${ORVENA_LIBUSB_STRESS_SECONDS:-30}
  echo "=== libusb stress, ${libusb_stress_seconds} s under ThreadSanitizer ==="
  mkdir -p /tmp/orvena-libusb-stress
  TMPDIR=/tmp/orvena-libusb-stress TSAN_OPTIONS="suppressions=$PWD/tests/emulator/tsan.supp" \
    umockdev-wrapper build/host-tsan/tests/stress/orvena_libusb_stress "$libusb_stress_seconds"
fi

if [[ $fuzz_seconds -gt 0 ]]; then
  echo "=== fuzz, ${fuzz_seconds} s ==="
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  mkdir -p build/fuzz/corpus
  # Inputs that once found a defect replay first: each must end cleanly.
  find tests/fuzz/regressions -type f ! -name '*.md' -print0 | xargs -0 -r build/fuzz/tests/fuzz/orvena_fuzz
  build/fuzz/tests/fuzz/orvena_fuzz -max_total_time="$fuzz_seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ build/fuzz/corpus tests/fuzz/corpus
fi

for preset in $presets; do
  case $preset in aarch64|armhf) run_preset "$preset" ;; esac
done
