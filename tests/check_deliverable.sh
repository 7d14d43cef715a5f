#!/usr/bin/env bash
# Checks the built shared object as a host program would meet it:
#   check_deliverable.sh <library file> <orvena64|orvena32> <processor> <export list> [binutils prefix [build dir cmake]]
# With the build directory it also checks what cmake --install puts down.
set -euo pipefail
lib=$1 name=$2 processor=$3 exports=$4 prefix=${5:-} build_dir=${6:-} cmake=${7:-cmake}
readelf=${prefix}readelf
nm=${prefix}nm
objcopy=${prefix}objcopy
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
# The C library: nothing newer than Debian 12's 2.36, so that the library
# loads on boards of both releases whichever release built it.
glibc_limit=2.36
glibc_symbols=$($readelf --dyn-syms --wide "$lib" | grep -oE '[A-Za-z0-9_]+@GLIBC_[0-9.]+' | sort -u)
[ -n "$glibc_symbols" ] || fail "no versioned C library symbols found"
glibc_highest=$(sed 's/.*@GLIBC_//' <<<"$glibc_symbols" | sort -V | tail -n 1)
newer=$(awk -F'@GLIBC_' -v limit="$glibc_limit" '
  { split($2, v, "."); split(limit, l, ".")
    if (v[1] + 0 > l[1] + 0 || (v[1] + 0 == l[1] + 0 && v[2] + 0 > l[2] + 0)) printf "%s ", $0 }' <<<"$glibc_symbols")
[ -z "$newer" ] || fail "needs C library symbols newer than GLIBC_$glibc_limit: $newer"

# Stripped, with the debug information in a separate file named by
# .gnu_debuglink: the file's CRC-32 as recorded, the same build id, and the
# symbols the library no longer carries. Beside the library in the build
# tree; in .debug/ beside it once installed.
sections=$($readelf -S --wide "$lib")
grep -q ' \.symtab ' <<<"$sections" && fail "not stripped: it has a .symtab"
grep -q ' \.debug_info ' <<<"$sections" && fail "not stripped: it has .debug_info"
grep -q ' \.gnu_debuglink ' <<<"$sections" || fail "no .gnu_debuglink section"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build_id() { $readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }
check_debug_file() {  # check_debug_file <library> <directory the debug file must be in>
  local lib=$1 dir=$2 debug_name debug_file recorded actual_crc lib_id debug_symbols f
  $objcopy --dump-section .gnu_debuglink="$work/link" "$lib" "$work/copy"
  debug_name=$(tr -d '\0' < <(head -c -4 "$work/link"))
  debug_file=$dir/$debug_name
  [ -f "$debug_file" ] || fail ".gnu_debuglink of $lib names $debug_name, which is not in $dir"
  # The recorded CRC-32 (little-endian, as on every target here) is the one
  # that gzip's trailer holds for the same bytes.
  recorded=$(tail -c 4 "$work/link" | od -An -tx1 | tr -d ' \n')
  actual_crc=$(gzip -c < "$debug_file" | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')
  [ "$recorded" = "$actual_crc" ] || fail "$debug_file does not match the CRC recorded in .gnu_debuglink"
  lib_id=$(build_id "$lib")
  [ -n "$lib_id" ] || fail "$lib has no build id"
  [ "$(build_id "$debug_file")" = "$lib_id" ] || fail "$debug_file has another build id than $lib"
  grep -q ' \.debug_info ' <($readelf -S --wide "$debug_file") || fail "$debug_file has no .debug_info"
  debug_symbols=$($nm "$debug_file")
  for f in nq_initialize nq_getpipe_ex; do
    grep -qE " T $f\$" <<<"$debug_symbols" || fail "$debug_file has no symbol $f"
  done
  echo "$debug_name"
}
debug_name=$(check_debug_file "$lib" "$(dirname "$lib")")

# Installed (cmake --install, staged with DESTDIR at the default prefix, as
# on a board's root filesystem): the library and its debug file in .debug/.
install_note=""
if [ -n "$build_dir" ]; then
  DESTDIR="$work/dest" "$cmake" --install "$build_dir" >/dev/null
  installed=$(find "$work/dest" -name "lib${name}.so.2")
  [ -n "$installed" ] || fail "the install has no lib${name}.so.2"
  check_debug_file "$installed" "$(dirname "$installed")/.debug" >/dev/null
  install_note=" and installed in .debug/"
  # A debugger finds it there, where gdb is installed (Debian's reads the
  # ARM libraries too): a line of source for an exported function comes
  # only from the debug file (the global debug directory is left out).
  if command -v gdb >/dev/null; then
    mkdir "$work/no-global-debug"
    line=$(gdb -nx -batch -iex "set debug-file-directory $work/no-global-debug" \
      -ex "file $installed" -ex 'info line nq_getpipe_ex' 2>&1) || true
    grep -q '^Line [0-9]* of ".*"' <<<"$line" || fail "gdb finds no source line of nq_getpipe_ex in the installed library: $line"
    install_note+=", where gdb finds it"
  fi
fi

echo "deliverable lib${name}.so.2 ($processor): OK, $(wc -w <<<"$actual") exported symbols, all functions, GLIBC_$glibc_highest at most, debug information in $debug_name$install_note"
