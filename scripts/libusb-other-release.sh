#!/usr/bin/env bash
# Builds the libusb-1.0 of the other supported Debian release (12 "bookworm"
# and 13 "trixie": the one this machine does not run) from Debian's source
# package into <dir>, for the tests to run against a second libusb
# generation. Nothing is installed on the system: the package lists and the
# source come through apt with lists of their own under <dir>, from the
# Debian archive this machine already uses.
#
#   libusb-other-release.sh <dir>
#
# Prints the directory that holds libusb-1.0.so.0 (to put first on
# LD_LIBRARY_PATH) as its last line. A finished build is kept and reused.
# ORVENA_OTHER_RELEASE names the release to take the source from instead.
set -euo pipefail
dir=$1
die() { echo "libusb-other-release.sh: $*" >&2; exit 1; }
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac

# shellcheck disable=SC1091
own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case ${ORVENA_OTHER_RELEASE:-$own} in
  "$own") case $own in
            bookworm) release=trixie ;;
            trixie) release=bookworm ;;
            *) die "this machine runs '$own'; set ORVENA_OTHER_RELEASE to bookworm or trixie" ;;
          esac ;;
  *) release=$ORVENA_OTHER_RELEASE ;;
esac
work=$dir/$release
prefix=$work/install
if [ -f "$work/done" ] && [ -e "$prefix/lib/libusb-1.0.so.0" ]; then
  echo "libusb-other-release.sh: libusb $(cat "$work/done") of $release, built before" >&2
  echo "$prefix/lib"
  exit 0
fi

# The archive this machine's own release comes from, e.g. <mirror>/debian.
mirror=$(apt-cache policy | awk -v suite="$own/main" '$3 == suite && $2 ~ /^https?:/ { print $2; exit }')
[ -n "$mirror" ] || die "no Debian archive for $own/main in this machine's package sources"

rm -rf "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
echo "deb-src $mirror $release main" > "$work/apt/sources.list"
apt_opts=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/none"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
  -o "APT::Sandbox::User=root" -q
)
echo "libusb-other-release.sh: fetching the source of libusb-1.0 from $release" >&2
apt-get "${apt_opts[@]}" update >&2 || die "cannot read the $release source lists from $mirror"
# The source package's files with their hashes; apt's own downloader
# checks each one. The upstream (orig) tarball is required; the package's
# .dsc and Debian part are used when the archive serves them, and a file it
# does not serve is reported with the downloader's error.
apt-get "${apt_opts[@]}" --print-uris source libusb-1.0 2>/dev/null | tr -d "'" |
  awk '$1 ~ /^https?:/ && NF == 4' > "$work/uris"
grep -q '\.orig\.tar\.' "$work/uris" || die "no libusb-1.0 source package in $release"
orig="" dsc="" debian=""
while read -r uri file _ hash; do
  case $file in *.asc) continue ;; esac
  if /usr/lib/apt/apt-helper -o "APT::Sandbox::User=root" -q download-file "$uri" "$work/src/$file" "$hash" \
       >"$work/download.log" 2>&1; then
    case $file in
      *.orig.tar.*) orig=$file ;;
      *.dsc) dsc=$file ;;
      *.debian.tar.*) debian=$file ;;
    esac
  else
    echo "libusb-other-release.sh: cannot fetch $uri:" >&2
    sed 's/^/  /' "$work/download.log" >&2
  fi
done < "$work/uris"
[ -n "$orig" ] || die "cannot fetch $(awk '$2 ~ /\.orig\.tar\./ { print $1 }' "$work/uris")"
if [ -n "$dsc" ] && [ -n "$debian" ]; then
  # With Debian's patches applied, as the release builds it.
  (cd "$work/src" && dpkg-source --no-check -x "$dsc" tree >&2) || die "cannot unpack $dsc"
  from="$dsc, with Debian's patches"
else
  # Upstream's tarball alone is still the other libusb generation, built
  # the same way below, but without Debian's patches.
  echo "libusb-other-release.sh: the archive did not serve the package's .dsc and Debian part (above);" \
    "building upstream's tarball without Debian's patches" >&2
  mkdir "$work/src/tree"
  tar -xf "$work/src/$orig" -C "$work/src/tree" --strip-components=1 || die "cannot unpack $orig"
  from="$orig, without Debian's patches"
fi
version=$(awk -v f="$orig" '$2 == f { print $1 }' "$work/uris" | sed 's|.*/||; s/^libusb-1\.0_//; s/\.orig\.tar\..*//')

# Built as Debian builds it (udev for device discovery and hot-plug), with
# its optimisation and debug information; only the shared library.
echo "libusb-other-release.sh: building libusb-1.0 $version of $release from $from" >&2
cd "$work/src/tree"
[ -x configure ] || autoreconf -fi >&2
./configure --prefix="$prefix" --libdir="$prefix/lib" --disable-static --enable-udev \
  CFLAGS="-O2 -g" >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; die "configure failed"; }
make -j"${ORVENA_JOBS:-4}" install >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; die "the build failed"; }
[ -e "$prefix/lib/libusb-1.0.so.0" ] || die "no libusb-1.0.so.0 under $prefix/lib"
echo "$version ($from)" > "$work/done"
echo "$prefix/lib"
