#!/usr/bin/env bash
# Checks the built shared object as a host program would meet it:
#   check_deliverable.sh <library file> <orvena64|orvena32> <processor> <export list> [binutils prefix]
set -euo pipefail
lib=$1 name=$2 processor=$3 exports=$4 prefix=${5:-}
readelf=${prefix}readelf
nm=${prefix}nm
fail() { echo "FAIL: $*" >&2; exit 1; }

dyn=$($readelf -d "$lib")
grep -q "Library soname: \[lib${name}.so.2\]" <<<"$dyn" || fail "SONAME is not lib${name}.so.2"
needed=$(sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' <<<"$dyn" | sort | tr '\n' ' ')
for lib_needed in $needed; do
  case $lib_needed in
    libusb-1.0.so.0|libc.so.6|libpthread.so.0|ld-linux*) ;;
    *) fail "unexpected run-time dependency $lib_needed (all: $needed)" ;;
  esac
done
grep -q 'libusb-1.0.so.0' <<<"$needed" || fail "libusb-1.0 is not linked"

header=$($readelf -h "$lib")
case $processor in
  aarch64) class=ELF64 machine=AArch64 ;;
  arm*)    class=ELF32 machine=ARM ;;
  *)       class=ELF64 machine="X86-64" ;;
esac
grep -q "Class: *$class" <<<"$header" || fail "ELF class is not $class"
grep -q "Machine: *.*$machine" <<<"$header" || fail "machine is not $machine"
if [[ $processor == arm* ]]; then
  $readelf -A "$lib" | grep -q 'Tag_ABI_VFP_args: VFP registers' || fail "not the hard-float ABI"
  [[ $name == orvena32 ]] || fail "a 32-bit build must be orvena32"
else
  [[ $name == orvena64 ]] || fail "a 64-bit build must be orvena64"
fi

# Exports: every defined dynamic symbol, whatever its kind (data, absolute
# version names included), is one of the functions under "global:" in the
# export list, and each of those is there as a function.
expected=$(sed -n '/global:/,/local:/p' "$exports" | grep -oE '\bnq_[a-z0-9_]+\b' | sort -u || true)
symbols=$($nm -D --defined-only "$lib")
actual=$(awk '{print $NF}' <<<"$symbols" | sort)
functions=$(awk '$2 == "T" || $2 == "W" || $2 == "i" {print $NF}' <<<"$symbols" | sort)
if [[ "$expected" != "$actual" ]]; then
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail "exported symbols differ from the export list (< expected, > exported)"
fi
[[ "$functions" == "$actual" ]] || fail "an exported symbol is not a function"

# The embedded version record.
$readelf -n "$lib" | grep -qE '^ +orvena +0x[0-9a-f]+' || fail "no version note owned by orvena"
record=$($readelf -p .note.orvena.version "$lib" | sed -n 's/^ *\[ *[0-9a-f]*\]  //p')
grep -qx 'FileVersion=2.0.0.0' <<<"$record" || fail "file version is not 2.0.0.0"
if [[ $name == orvena64 ]]; then
  grep -qx 'ProductVersion=2.0.0.0' <<<"$record" || fail "product version is not 2.0.0.0"
else
  grep -qx 'ProductVersion=' <<<"$record" || fail "product version is not empty"
fi
echo "deliverable lib${name}.so.2 ($processor): OK, $(wc -w <<<"$actual") exported symbols, all functions"
