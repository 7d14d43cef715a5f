#!/usr/bin/env bash
# Builds and runs every test: host, host with AddressSanitizer+UBSan, host
# with ThreadSanitizer, the stress program for a minute under each sanitizer,
# the tests that go through the real libusb once more against the libusb of
# the other supported Debian release, the fuzz target for five minutes, then
# the aarch64 and armhf builds under qemu-user, with their tests in the
# emulated machine on both releases' libraries (tests/vm), and for armhf also
# the library built with the other time_t than the cross compiler's own
# (Debian 12's builds a 32-bit one, Debian 13's a 64-bit one; preset
# armhf-time64 or armhf-time32) in its end-to-end test there. Stops at the
# first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
presets=${ORVENA_PRESETS:-"host host-asan host-tsan aarch64 armhf"}
stress_seconds=${ORVENA_STRESS_SECONDS:-60}
fuzz_seconds=${ORVENA_FUZZ_SECONDS:-300}
libusb_stress_seconds=${ORVENA_LIBUSB_STRESS_SECONDS:-30}

# The programs on the real libusb print the version they run on and check it
# against ORVENA_LIBUSB_EXPECTED (tests/emulator/libusb_in_use.cpp).
system_libusb=$(pkg-config --modversion libusb-1.0)
export ORVENA_LIBUSB_EXPECTED=$system_libusb

# The libusb versions that the last ctest run of a preset's tests used.
libusb_report() {
  local log="build/$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  tr -d '\r' < "$log" | grep -o 'libusb in use: .*' | sort | uniq -c |
    sed -E "s/^ *([0-9]+) libusb in use: /  $1: \1 test programs ran on libusb /" || true
}

run_preset() {
  echo "=== $1 ==="
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1"
  libusb_report "$1"
}

# Under umockdev-wrapper with a short TMPDIR (umockdev's socket paths are
# limited in length) of its own, removed after the run, passed or not.
libusb_stress() {
  local dir rc=0
  dir=$(mktemp -d /tmp/orvena-libusb-stress.XXXXXX)
  TMPDIR=$dir TSAN_OPTIONS="suppressions=$PWD/tests/emulator/tsan.supp" \
    umockdev-wrapper build/host-tsan/tests/stress/orvena_libusb_stress "$1" || rc=$?
  rm -rf "$dir"
  return "$rc"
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
  echo "=== libusb stress, ${libusb_stress_seconds} s under ThreadSanitizer, libusb $system_libusb ==="
  libusb_stress "$libusb_stress_seconds"
fi

# The same tests through the real libusb against the other libusb
# generation: the one of the other supported Debian release, built from its
# source package into build/libusb and put first on LD_LIBRARY_PATH.
host_presets=$(for p in $presets; do case $p in host*) echo "$p" ;; esac; done)
if [ -n "$host_presets" ] && [ "${ORVENA_OTHER_LIBUSB:-1}" != 0 ]; then
  other_dir=$(bash scripts/libusb-other-release.sh build/libusb | tail -n 1)
  other_libusb=$(sed -n 's/^Version: //p' "$other_dir/pkgconfig/libusb-1.0.pc")
  [ "$other_libusb" != "$system_libusb" ] || { echo "the other release's libusb is the system's, $other_libusb" >&2; exit 1; }
  for preset in $host_presets; do
    echo "=== $preset, the tests through the real libusb, libusb $other_libusb ==="
    LD_LIBRARY_PATH="$other_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" ORVENA_LIBUSB_EXPECTED=$other_libusb \
      ctest --preset "$preset" -L libusb
    libusb_report "$preset"
  done
  if [[ " $presets " == *" host-tsan "* && $stress_seconds -gt 0 ]]; then
    echo "=== libusb stress, ${libusb_stress_seconds} s under ThreadSanitizer, libusb $other_libusb ==="
    LD_LIBRARY_PATH="$other_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" ORVENA_LIBUSB_EXPECTED=$other_libusb \
      libusb_stress "$libusb_stress_seconds"
  fi
fi

if [[ $fuzz_seconds -gt 0 ]]; then
  echo "=== fuzz, ${fuzz_seconds} s ==="
  # Reports with function names and lines: the release's llvm-symbolizer.
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer) || { echo "llvm-symbolizer is missing" >&2; exit 1; }
  export ASAN_SYMBOLIZER_PATH
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  mkdir -p build/fuzz/corpus
  # Inputs that once found a defect replay first: each must end cleanly.
  find tests/fuzz/regressions -type f ! -name '*.md' -print0 | xargs -0 -r build/fuzz/tests/fuzz/orvena_fuzz
  build/fuzz/tests/fuzz/orvena_fuzz -max_total_time="$fuzz_seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ build/fuzz/corpus tests/fuzz/corpus
fi

for preset in $presets; do
  case $preset in
    aarch64) run_preset "$preset" ;;
    armhf)
      run_preset armhf
      if echo | arm-linux-gnueabihf-gcc -dM -E - | grep -q '^#define _TIME_BITS 64$'; then
        run_preset armhf-time32
      else
        run_preset armhf-time64
      fi ;;
  esac
done
