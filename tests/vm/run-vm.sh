#!/usr/bin/env bash
# Runs a program inside a small emulated Linux machine whose USB stack has a
# virtual host controller (dummy_hcd) joined to a virtual device controller,
# with a FunctionFS gadget ready for the program to serve as a camera module.
#
#   run-vm.sh [--userland <release>] <x86_64|aarch64|armhf> <workdir> <program> [args...]
#
# The machine runs Debian's own kernel under qemu-system (software emulation).
# Its root is the host's root filesystem, read-only over 9p, with the guest's
# /proc, /sys, /dev and a fresh /tmp, /run and /dev/shm mounted into it, so
# <program> (an absolute host path; an aarch64 binary for aarch64, an armhf
# one for armhf) runs with the host's libraries. With --userland naming
# another Debian release than the host's (bookworm or trixie), it runs on
# that release's libraries instead: its C library, C++ runtime and
# libusb-1.0, unpacked by userland.sh into <workdir>/userland and used
# through that release's dynamic loader, and ORVENA_LIBUSB_EXPECTED is that
# libusb's version. For it the guest sets:
#   ORVENA_VM_FFS     the mounted FunctionFS instance (ep0 is there)
#   ORVENA_VM_GADGET  the configfs gadget directory (write $ORVENA_VM_UDC to
#                     its UDC attribute to plug in, an empty line to unplug)
#   ORVENA_VM_UDC     the virtual device controller's name
# Host variables named GTEST_* and ORVENA_* (other than ORVENA_VM_*) are
# passed on. The working directory is kept when the guest can see it; host
# directories under /tmp that hold the program, the workdir or the working
# directory are bound into the guest's /tmp (read-only). A relay stands in
# for udev, so that libusb hears of the gadget being plugged and unplugged.
#
# The kernel (for armhf Debian's armmp flavour), its modules and a static
# busybox are fetched with apt-get download the first time and kept in
# <workdir>/<arch>/; nothing is installed.
# The exit status is the program's, read from a marker line on the guest's
# serial console. A run that ends without that line (boot failure, panic,
# timeout) is tried once more; after that the script fails with a message.
#
# ORVENA_VM_TIMEOUT   seconds for one run of the machine (default 420)
# ORVENA_VM_MEMORY    guest memory in MiB (default 1536; 1024 for armhf)
# ORVENA_VM_CPUS      guest processors (default 2)
# ORVENA_VM_ACCEL     QEMU accelerator (default tcg; kvm where it works and
#                     the guest's architecture is the host's)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cleanup=()
trap 'rm -rf "${cleanup[@]}"' EXIT

usage() { echo "usage: $0 [--userland <release>] <x86_64|aarch64|armhf> <workdir> <program> [args...]" >&2; exit 2; }
die() { echo "run-vm.sh: $*" >&2; exit 2; }
userland=""
if [ "${1:-}" = --userland ]; then
  [ $# -ge 2 ] || usage
  userland=$2
  shift 2
fi
[ $# -ge 3 ] || usage
arch=$1 workdir=$2 program=$3
shift 3

# The memory default: the 32-bit ARM machine without highmem reaches less.
default_memory=1536
case $arch in
  x86_64)  debarch=amd64 flavour=amd64 triplet=x86_64-linux-gnu; qemu="qemu-system-x86_64"; console=ttyS0
           machine=(-M pc) ;;
  aarch64) debarch=arm64 flavour=arm64 triplet=aarch64-linux-gnu; qemu="qemu-system-aarch64"; console=ttyAMA0
           machine=(-M virt -cpu cortex-a57) ;;
  armhf)   debarch=armhf flavour=armmp triplet=arm-linux-gnueabihf; qemu="qemu-system-arm"; console=ttyAMA0
           machine=(-M virt,highmem=off -cpu cortex-a15); default_memory=1024 ;;
  *) usage ;;
esac
case $workdir in /*) ;; *) die "the workdir must be an absolute path: $workdir" ;; esac
case $program in /*) ;; *) die "the program must be an absolute path: $program" ;; esac
[ -x "$program" ] || die "not an executable file: $program"
command -v "$qemu" >/dev/null || die "$qemu is missing (scripts/install-deps.sh installs it)"
for tool in cpio dpkg-deb apt-get apt-cache flock timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

run_timeout=${ORVENA_VM_TIMEOUT:-420}
memory=${ORVENA_VM_MEMORY:-$default_memory}
cpus=${ORVENA_VM_CPUS:-2}

# The modules the guest loads by name; modprobe brings their dependencies.
guest_modules="dummy_hcd usb_f_fs virtio_pci 9pnet_virtio 9p"
# Where those modules and their dependencies live in the kernel package.
module_dirs="drivers/usb drivers/virtio fs/configfs fs/9p net/9p fs/netfs fs/fscache"
# Bump when the prepared files change shape, so that old caches are rebuilt.
prep_format=2

# The machine's package lists name and fetch the kernel; when they fail they
# are refreshed once. Root refreshes the machine's own; any other user gets
# lists of its own under <workdir>/apt and uses those from then on. Nothing
# here runs sudo.
apt_opts=()
apt_updated=0
apt_update_once() {
  [ $apt_updated -eq 0 ] || return 1
  apt_updated=1
  echo "run-vm.sh: refreshing the package lists" >&2
  if [ "$(id -u)" -ne 0 ]; then
    local state="$workdir/apt"
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
    apt_opts=(-o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
  fi
  apt-get -q "${apt_opts[@]}" update >&2
}

# The exact package behind a metapackage, e.g. linux-image-6.1.0-58-arm64.
resolve_kernel_package() {
  local meta="linux-image-$flavour:$debarch" name
  for _ in 1 2; do
    name=$(apt-cache "${apt_opts[@]}" depends "$meta" 2>/dev/null |
           awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { sub(/:.*/, "", $2); print $2; exit }')
    if [ -n "$name" ]; then echo "$name"; return 0; fi
    apt_update_once || break
  done
  die "cannot resolve $meta (is the $debarch architecture added to dpkg?)"
}

# Fetches <package:arch>... into <workdir>/debs-<arch>, unless the file of the
# version the package lists name is there already, and prints the files'
# paths. The files stay when a later step fails, so that a failing run does
# not fetch them again; older versions of the same packages are removed.
fetch_debs() {
  local dir="$workdir/debs-$arch" package name file got
  mkdir -p "$dir"
  for package in "$@"; do
    name=${package%%:*}
    file=""
    for _ in 1 2; do
      file=$(apt-cache "${apt_opts[@]}" show --no-all-versions "$package" 2>/dev/null |
             sed -n 's|^Filename: .*/||p' | head -n 1)
      [ -n "$file" ] && break
      apt_update_once || break
    done
    [ -n "$file" ] || die "no package $package in the package lists"
    if [ ! -s "$dir/$file" ]; then
      rm -rf "$dir/.get"
      mkdir -p "$dir/.get"
      download "$dir/.get" "$package"
      rm -f "$dir/$name"_*.deb
      # apt-get download names the file with the version's epoch; the
      # archive's name is kept.
      got=("$dir"/.get/*.deb)
      [ ${#got[@]} -eq 1 ] && [ -f "${got[0]}" ] || die "apt-get download of $package left no single file"
      mv "${got[0]}" "$dir/$file"
      rm -rf "$dir/.get"
    fi
    echo "$dir/$file"
  done
}

download() {  # download <dir> <package:arch>...
  local dir=$1; shift
  for _ in 1 2; do
    if (cd "$dir" && apt-get -q "${apt_opts[@]}" -o APT::Sandbox::User=root download "$@" >&2); then return 0; fi
    apt_update_once || break
  done
  die "cannot download $*"
}

# Fills <workdir>/<arch>/ with vmlinuz and base.cpio (busybox and the modules
# with a modules.dep), unless a complete set is there already.
prepare() {
  local cache="$workdir/$arch"
  if [ -f "$cache/ready" ] && [ "$(cat "$cache/ready")" = "$prep_format" ]; then return 0; fi
  local tmp kpkg kver
  tmp=$(mktemp -d "$workdir/.prep-$arch.XXXXXX")
  cleanup+=("$tmp")
  kpkg=$(resolve_kernel_package)
  kver=${kpkg#linux-image-}
  echo "run-vm.sh: preparing the $arch machine with $kpkg" >&2
  mkdir -p "$tmp/kernel" "$tmp/root/bin" "$tmp/root/lib" "$tmp/busybox"
  local debs kdeb bbdeb
  mapfile -t debs < <(fetch_debs "$kpkg:$debarch" "busybox-static:$debarch")
  [ ${#debs[@]} -eq 2 ] || die "cannot fetch $kpkg and busybox-static"
  kdeb=${debs[0]} bbdeb=${debs[1]}

  # The modules are under lib/modules in older kernel packages, under
  # usr/lib/modules in newer ones. The version goes into the pattern with
  # its special characters escaped (e.g. 6.12.1+deb13-amd64).
  local members=() pattern kver_re
  kver_re=$(sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$kver")
  pattern="^\./(boot/vmlinuz-|(usr/)?lib/modules/$kver_re/(modules\.builtin|kernel/(${module_dirs// /|})/))"
  mapfile -t members < <(dpkg-deb --fsys-tarfile "$kdeb" | tar -t | grep -E "$pattern" | grep -v '/$')
  [ ${#members[@]} -gt 0 ] || die "nothing to take from $kdeb"
  dpkg-deb --fsys-tarfile "$kdeb" | tar -x -C "$tmp/kernel" "${members[@]}"
  local kmods="$tmp/kernel/lib/modules"
  [ -d "$tmp/kernel/usr/lib/modules" ] && kmods="$tmp/kernel/usr/lib/modules"
  [ -d "$kmods/$kver" ] || die "no modules of $kver in $kdeb"
  # busybox insmod loads only plain modules.
  find "$kmods" -name '*.ko.xz' -exec xz -d {} +
  find "$kmods" -name '*.ko.gz' -exec gzip -d {} +
  if find "$kmods" -name '*.ko.zst' | grep -q .; then
    command -v zstd >/dev/null || die "the kernel's modules are zstd-compressed and zstd is missing"
    find "$kmods" -name '*.ko.zst' -exec zstd -q -d --rm {} +
  fi
  mv "$kmods" "$tmp/root/lib/modules"

  # busybox-static has it in bin/ or, in newer releases, in usr/bin/.
  dpkg-deb -x "$bbdeb" "$tmp/busybox"
  local bb
  for bb in "$tmp/busybox/bin/busybox" "$tmp/busybox/usr/bin/busybox" ""; do
    [ -n "$bb" ] || die "no busybox in $bbdeb"
    [ -f "$bb" ] && [ ! -L "$bb" ] && break
  done
  cp "$bb" "$tmp/root/bin/busybox"
  # The host's busybox writes the dependency list; the format is the one the
  # guest's busybox modprobe reads, and it is the same for every architecture.
  local host_busybox
  host_busybox=$(command -v busybox || true)
  [ "$arch" = "$(uname -m)" ] && host_busybox="$tmp/root/bin/busybox"
  [ -x "$host_busybox" ] || die "busybox is missing on this machine (scripts/install-deps.sh installs it)"
  local moddir="$tmp/root/lib/modules/$kver" line deps keep=()
  "$host_busybox" depmod -b "$tmp/root" "$kver"
  # Keep only the wanted modules and what they depend on.
  for m in $guest_modules; do
    line=$(grep -E "/${m//_/[-_]}\.ko:" "$moddir/modules.dep" || true)
    if [ -z "$line" ]; then
      grep -Eq "/${m//_/[-_]}\.ko$" "$moddir/modules.builtin" || die "module $m is not in $kpkg"
      continue
    fi
    read -ra deps <<< "${line//:/}"
    keep+=("${deps[@]}")
  done
  (cd "$moddir" && find kernel -name '*.ko' | LC_ALL=C sort) | while IFS= read -r f; do
    case " ${keep[*]} " in *" $f "*) ;; *) rm "$moddir/$f" ;; esac
  done
  "$host_busybox" depmod -b "$tmp/root" "$kver"
  (cd "$tmp/root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$tmp/base.cpio"
  cp "$tmp/kernel/boot/vmlinuz-$kver" "$tmp/vmlinuz"

  rm -rf "$cache"
  mkdir -p "$cache"
  mv "$tmp/vmlinuz" "$tmp/base.cpio" "$cache/"
  echo "$kpkg" > "$cache/kernel"
  echo "$prep_format" > "$cache/ready"
  rm -rf "$tmp"
}

# The guest's uevent relay, built statically for its architecture and kept
# per source version.
build_relay() {
  local src="$here/uevent-relay.c" sum out cc
  sum=$(sha256sum "$src" | cut -c1-16)
  out="$workdir/$arch/uevent-relay-$sum"
  if [ ! -x "$out" ]; then
    cc=$triplet-gcc
    command -v "$cc" >/dev/null || { [ "$arch" = "$(uname -m)" ] && cc=cc; }
    command -v "$cc" >/dev/null || die "no C compiler for $arch ($triplet-gcc)"
    rm -f "$workdir/$arch"/uevent-relay-*
    "$cc" -std=c11 -O2 -Wall -Wextra -Werror -static -o "$out.tmp" "$src" || die "cannot build $src"
    mv "$out.tmp" "$out"
  fi
  echo "$out"
}

mkdir -p "$workdir"
# Run directories of runs that were killed.
for d in "$workdir"/.run-*.*; do
  if [ -d "$d" ] && [ ! -d "/proc/${d##*.}" ]; then rm -rf "$d"; fi
done
exec 9>"$workdir/.lock-$arch"
flock 9
prepare
relay=$(build_relay)
# shellcheck disable=SC1091
own_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
userland_root=""
if [ -n "$userland" ] && [ "$userland" != "$own_release" ]; then
  userland_root=$(bash "$here/userland.sh" "$workdir/userland" "$debarch" "$userland" | tail -n 1)
  [ -d "$userland_root" ] || die "no $userland userland for $debarch"
fi
flock -u 9

quote() { local s=${1//\'/\'\\\'\'}; printf "'%s'" "$s"; }

run_dir="$workdir/.run-$arch.$$"
rm -rf "$run_dir"
mkdir "$run_dir"
cleanup+=("$run_dir")
mkdir -p "$run_dir/root/orvena"

# What the program runs under, executed by busybox sh inside the chroot.
cwd=$(pwd)
{
  echo "cd $(quote "$cwd") 2>/dev/null || cd /"
  echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp TMPDIR=/tmp LANG=C.UTF-8"
  while IFS= read -r name; do
    case $name in ORVENA_VM_*) continue ;; GTEST_*|ORVENA_*) ;; *) continue ;; esac
    echo "export $name=$(quote "${!name}")"
  done < <(compgen -e)
  [ -z "$userland_root" ] || echo "export ORVENA_LIBUSB_EXPECTED=$(quote "$(cat "$userland_root.libusb")")"
  printf 'exec'
  if [ -n "$userland_root" ]; then
    # The release's loader with its libraries first and the host's loader
    # cache left alone; the program's own run path still finds the library
    # under test in the build tree.
    printf ' %s' "$(quote "$(cat "$userland_root.loader")")" --inhibit-cache \
      --library-path "$(quote "$userland_root/lib/$triplet:$userland_root/usr/lib/$triplet")" \
      --argv0 "$(quote "$program")"
  fi
  for a in "$program" "$@"; do printf ' %s' "$(quote "$a")"; done
  echo
} > "$run_dir/root/orvena/run.sh"

# The guest mounts a fresh tmpfs on /tmp; host directories under /tmp that
# the run needs (the program's, the workdir, the working directory) are
# bound back into it.
tmp_binds=""
for p in "$program" "$workdir" "$cwd"; do
  case $p in
    /tmp/?*) t=${p#/tmp/}; t=${t%%/*}
             case " $tmp_binds " in *" $t "*) ;; *) tmp_binds="$tmp_binds $t" ;; esac ;;
  esac
done
echo "TMP_BINDS=$(quote "$tmp_binds")" > "$run_dir/root/orvena/run.conf"
echo "GUEST_MODULES=$(quote "$guest_modules")" >> "$run_dir/root/orvena/run.conf"

cp "$here/guest-init.sh" "$run_dir/root/init"
chmod 755 "$run_dir/root/init" "$run_dir/root/orvena/run.sh"
mkdir -p "$run_dir/root/bin"
cp "$relay" "$run_dir/root/bin/uevent-relay"
# The kernel unpacks concatenated archives in turn: the cached base, then
# this run's init and run script.
(cd "$run_dir/root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$run_dir/run.cpio"
cat "$workdir/$arch/base.cpio" "$run_dir/run.cpio" > "$run_dir/initrd"

# Software emulation unless asked otherwise: a /dev/kvm that exists need not work.
accel=${ORVENA_VM_ACCEL:-tcg}

log="$run_dir/console.log"
on_signal() {
  if [ -f "$run_dir/qemu.pid" ]; then kill "$(cat "$run_dir/qemu.pid")" 2>/dev/null || true; fi
  echo "run-vm.sh: interrupted" >&2
  exit 130
}
trap on_signal INT TERM HUP
attempt=1
while :; do
  echo "run-vm.sh: starting the $arch machine (attempt $attempt, limit ${run_timeout} s)" >&2
  start=$(date +%s)
  rm -f "$run_dir/qemu.pid" "$run_dir/qemu.status"
  # In the background so that a signal to this script reaches on_signal at once.
  (
    set +e
    timeout --foreground -k 15 "$run_timeout" "$qemu" "${machine[@]}" -accel "$accel" \
      -m "$memory" -smp "$cpus" -nodefaults -no-user-config -display none -monitor none \
      -serial stdio -no-reboot -pidfile "$run_dir/qemu.pid" \
      -kernel "$workdir/$arch/vmlinuz" -initrd "$run_dir/initrd" \
      -append "console=$console panic=-1 quiet rdinit=/init" \
      -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
      </dev/null 2>&1
    echo $? > "$run_dir/qemu.status"
  ) | tee "$log" &
  wait $! || true
  qemu_status=$(cat "$run_dir/qemu.status" 2>/dev/null || echo unknown)
  elapsed=$(( $(date +%s) - start ))
  result=$(tr -d '\r' < "$log" | sed -n 's/^ORVENA-VM-RESULT \([0-9][0-9]*\)$/\1/p' | tail -n 1)
  if [ -n "$result" ]; then
    echo "run-vm.sh: the program exited with status $result (machine ran ${elapsed} s)" >&2
    exit "$result"
  fi
  if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
    why="the machine was stopped after ${run_timeout} s"
  elif grep -q 'Kernel panic' "$log"; then
    why="the guest kernel panicked"
  else
    why="$qemu exited with status $qemu_status after ${elapsed} s"
  fi
  cp "$log" "$workdir/$arch-failed-console.log"
  echo "run-vm.sh: no result from the $arch machine: $why (console log: $workdir/$arch-failed-console.log)" >&2
  if [ $attempt -ge 2 ]; then exit 125; fi
  attempt=$((attempt + 1))
done
