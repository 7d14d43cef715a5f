#!/usr/bin/env bash
# The README's host program, the way a new user builds it: the library
# installed to a fresh prefix (cmake --install), the README's C block as it
# stands compiled through pkg-config with the libraries after the source, and
# run with no module attached, where it must end with status 0.
#   readme_host_program.sh <source dir> <build dir> <C compiler> <run wrapper or ""> [compiler flags...]
set -euo pipefail
src=$1 build=$2 compiler=$3 wrapper=$4
shift 4
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/orvena-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The C block of the README's section on host programs.
awk '/^## Using it from a host program/ { s = 1; next }
     s && /^## /                        { exit }
     s && /^```c$/                      { c = 1; next }
     c && /^```$/                       { exit }
     c                                  { print }' "$src/README.md" > "$work/host.c"
grep -q 'int main' "$work/host.c" || fail "no complete C program in the README's section on host programs"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name orvena.pc)
[ -n "$pc" ] || fail "the install has no orvena.pc"
export PKG_CONFIG_PATH=${pc%/*}
# The pkg-config file follows the prefix given at install time.
prefix=$(realpath "$(pkg-config --variable=prefix orvena)")
[ "$prefix" = "$(realpath "$work/prefix")" ] || fail "orvena.pc names the prefix $prefix, not $work/prefix"
libdir=$(pkg-config --variable=libdir orvena)

# The README's compile line as it stands, with its cc adding warnings as
# errors, the build's sanitizer flags and --as-needed (as Debian's compiler
# links) before the README's arguments.
line=$(grep -m1 -E '^cc .*host\.c' "$src/README.md") || fail "no compile line 'cc ... host.c ...' in the README"
flags=("$@")
cc() { command "$compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" -Wl,--as-needed "$@"; }
cd "$work"
eval "$line" || fail "the README's compile line failed: $line"
status=0
out=$(LD_LIBRARY_PATH=$libdir ${wrapper:+"$wrapper"} ./host) || status=$?
echo "host: $out"
[ "$status" -eq 0 ] || fail "the program ended with status $status"
[ -n "$out" ] || fail "the program printed nothing"
