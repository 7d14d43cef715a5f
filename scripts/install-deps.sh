#!/usr/bin/env bash
# Installs, idempotently, what a fresh Debian 12 or 13 machine lacks.
#
#   install-deps.sh build   what building the library needs: the native and
#                           cross compilers, CMake, Ninja, pkg-config and
#                           libusb for amd64, arm64 and armhf
#   install-deps.sh test    that, and the test toolchain: GoogleTest and
#                           Google Benchmark for each architecture, qemu-user
#                           for the ARM test runs, umockdev for the emulated
#                           modules, clang with its fuzzer runtime and the
#                           symbolizer for the fuzz target, qemu-system, a
#                           static busybox and cpio for the tests in an
#                           emulated machine (tests/vm), and what building a
#                           second libusb from its source needs
#
# Package names hold for both releases: where a package is versioned (clang,
# its runtime, llvm), the release's default version is taken through the
# unversioned package.
set -euo pipefail
what=${1:-test}
case $what in build|test) ;; *) echo "usage: $0 [build|test]" >&2; exit 2 ;; esac
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
APT="$SUDO apt-get -o DPkg::Lock::Timeout=600 -y -q"

for arch in arm64 armhf; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
done

native=$(dpkg --print-architecture)
pkgs=(
  g++ cmake ninja-build pkg-config
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf binutils-aarch64-linux-gnu binutils-arm-linux-gnueabihf
  libusb-1.0-0-dev:$native libusb-1.0-0-dev:arm64 libusb-1.0-0-dev:armhf
)
if [ "$what" = test ]; then
  pkgs+=(
    build-essential
    libgtest-dev:$native libgmock-dev:$native libbenchmark-dev:$native
    libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
    libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
    qemu-user umockdev libumockdev-dev libglib2.0-dev
    clang libclang-rt-dev llvm
    qemu-system-x86 qemu-system-arm busybox-static cpio xz-utils zstd
    dpkg-dev libudev-dev
  )
fi
missing=()
for p in "${pkgs[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$st" = "install ok installed" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $APT update
  $APT install --no-install-recommends "${missing[@]}"
fi
