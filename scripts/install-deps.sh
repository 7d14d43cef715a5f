#!/usr/bin/env bash
# Installs, idempotently, what a fresh Debian 12 machine lacks to build and
# test the library: the native and cross compilers, CMake and Ninja, libusb
# for amd64, arm64 and armhf, GoogleTest and Google Benchmark for each,
# qemu-user for the ARM test runs, umockdev for the emulated modules,
# clang with its fuzzer runtime for the fuzz target, and qemu-system, a
# static busybox and cpio for the tests in an emulated machine (tests/vm).
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
APT="$SUDO apt-get -o DPkg::Lock::Timeout=600 -y -q"

for arch in arm64 armhf; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
done

native=$(dpkg --print-architecture)
pkgs=(
  build-essential g++ cmake ninja-build pkg-config
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf binutils-aarch64-linux-gnu binutils-arm-linux-gnueabihf
  libusb-1.0-0-dev:$native libusb-1.0-0-dev:arm64 libusb-1.0-0-dev:armhf
  libgtest-dev:$native libgmock-dev:$native libbenchmark-dev:$native
  libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
  qemu-user umockdev libumockdev-dev libglib2.0-dev
  clang-14 libclang-rt-14-dev
  qemu-system-x86 qemu-system-arm busybox-static cpio xz-utils zstd
)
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
