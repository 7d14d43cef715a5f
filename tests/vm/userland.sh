#!/usr/bin/env bash
# Unpacks the run-time libraries that the tests in the emulated machine need
# (the C library and its loader, the C++ runtime, libusb-1.0 and what those
# depend on) of one Debian release and architecture into a directory, so that
# a program can run there on another release's libraries than the machine's.
# The packages come from the Debian archive this machine already uses,
# through apt with package lists of its own under <dir>; nothing is
# installed. A finished set is kept and reused.
#
#   userland.sh <dir> <debian-arch> <release>
#
# Prints the unpacked root as its last line. Beside it, in <root>.libusb,
# the libusb version (e.g. 1.0.28) and, in <root>.loader, the dynamic
# loader's path.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <dir> <debian-arch> <release>" >&2; exit 2; }
dir=$1 debarch=$2 release=$3
die() { echo "userland.sh: $*" >&2; exit 1; }
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
packages="libc6 libgcc-s1 libstdc++6 libusb-1.0-0"
# Bump when the unpacked set changes shape.
format=1

root=$dir/$release-$debarch
if [ -f "$root.done" ] && [ "$(cat "$root.done")" = "$format" ]; then
  echo "$root"
  exit 0
fi

# shellcheck disable=SC1091
own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=$(apt-cache policy | awk -v suite="$own/main" '$3 == suite && $2 ~ /^https?:/ { print $2; exit }')
[ -n "$mirror" ] || die "no Debian archive for $own/main in this machine's package sources"

# Package lists of that release and architecture alone; an empty package
# status, so that what this machine has installed plays no part.
apt=$dir/apt-$release-$debarch
rm -rf "$apt" "$root" "$root".*
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
echo "deb [arch=$debarch] $mirror $release main" > "$apt/sources.list"
: > "$apt/status"
apt_opts=(
  -o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/none"
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Dir::State::status=$apt/status"
  -o "APT::Architecture=$debarch" -o "APT::Architectures::=$debarch" -o "Acquire::Languages=none"
  -o "APT::Sandbox::User=root" -q
)
echo "userland.sh: fetching the $release $debarch libraries from $mirror" >&2
apt-get "${apt_opts[@]}" update >&2 || die "cannot read the $release package lists from $mirror"
# The packages and everything they depend on (virtual names in <> left out).
# shellcheck disable=SC2086
mapfile -t closure < <(apt-cache "${apt_opts[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances $packages | grep -E '^[a-z0-9]' | sort -u)
[ ${#closure[@]} -gt 0 ] || die "no $packages in the $release package lists"
(cd "$apt/debs" && apt-get "${apt_opts[@]}" download "${closure[@]}" >&2) || die "cannot download ${closure[*]}"
mkdir -p "$root"
for deb in "$apt/debs"/*.deb; do
  dpkg-deb -x "$deb" "$root"
done

loader=""
for f in "$root"/lib/ld-linux*.so.* "$root"/usr/lib/ld-linux*.so.*; do
  [ -e "$f" ] && { loader=$f; break; }
done
[ -n "$loader" ] || die "no dynamic loader in the $release $debarch libc6"
version=$(dpkg-deb -f "$apt/debs"/libusb-1.0-0_*.deb Version | sed 's/^[0-9]*://; s/-[^-]*$//')
echo "$version" > "$root.libusb"
echo "$loader" > "$root.loader"
rm -rf "$apt/debs" "$apt/cache"
echo "$format" > "$root.done"
echo "userland.sh: $release $debarch: ${closure[*]}; libusb $version" >&2
echo "$root"
