#!/usr/bin/env bash
# The README's host program, the way a new user builds it, on both of the
# README's install roads: the library installed (cmake --install) at a fresh
# prefix of its own, and at the default prefix, staged under a DESTDIR with
# everything checked that can be without writing to the system. Each time
# the README's C block as it stands is compiled through pkg-config with the
# libraries after the source, and run with no module attached, where it must
# end with status 0.
#   readme_host_program.sh <source dir> <build dir> <C compiler> <run wrapper or ""> [compiler flags...]
set -euo pipefail
src=$1 build=$2 compiler=$3 wrapper=$4
shift 4
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/orvena-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The README's section on host programs.
awk '/^## Using it from a host program/ { s = 1; next }
     s && /^## /                        { exit }
     s                                  { print }' "$src/README.md" > "$work/section"
# Its C block.
awk '/^```c$/ { c = 1; next }
     c && /^```$/ { exit }
     c { print }' "$work/section" > "$work/host.c"
grep -q 'int main' "$work/host.c" || fail "no complete C program in the README's section on host programs"

# The README's compile line as it stands, with its cc adding warnings as
# errors, the build's sanitizer flags and --as-needed (as Debian's compiler
# links) before the README's arguments.
line=$(grep -m1 -E '^cc .*host\.c' "$work/section") || fail "no compile line 'cc ... host.c ...' in the README"
flags=("$@")
cc() { command "$compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" -Wl,--as-needed "$@"; }

# Builds host.c in <dir> with the README's line, pkg-config finding the
# installed orvena.pc under <pc dir> and no other .pc file, as on a board
# without the -dev packages of the library's own dependencies, and runs it
# with the loader finding the library in <lib dir>.
build_and_run() {  # build_and_run <what> <dir> <pc dir> <lib dir>
  local what=$1 dir=$2 out status=0
  mkdir -p "$dir"
  cp "$work/host.c" "$dir/"
  (cd "$dir" && export PKG_CONFIG_LIBDIR=$3 PKG_CONFIG_PATH= && eval "$line") ||
    fail "$what: the README's compile line failed with only orvena.pc on pkg-config's path: $line"
  out=$(cd "$dir" && LD_LIBRARY_PATH=$4${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} ${wrapper:+"$wrapper"} ./host) || status=$?
  echo "$what: host: $out"
  [ "$status" -eq 0 ] || fail "$what: the program ended with status $status"
  [ -n "$out" ] || fail "$what: the program printed nothing"
}

# At a prefix of one's own, the README's: under the user's home, which the
# user may write without root, here with HOME at a fresh directory. Its
# PKG_CONFIG_PATH and LD_LIBRARY_PATH must be where the install put orvena.pc
# and the library, and the pkg-config file follows the prefix given at
# install time.
own_line=$(grep -m1 -E '^cmake --install [^ ]+ --prefix [^ ]+ *(#.*)?$' "$work/section") ||
  fail "no install at a prefix of one's own (cmake --install <dir> --prefix <prefix>) in the README"
own_prefix=$(sed -E 's/.* --prefix ([^ ]+).*/\1/' <<<"$own_line")
case $own_prefix in
  '$HOME/'*|'"$HOME/'*|'~/'*) ;;
  *) fail "the README's prefix of one's own, $own_prefix, is not under \$HOME: a user without root may not create it" ;;
esac
mkdir "$work/home"
in_home() { HOME=$work/home eval "printf '%s\n' $1"; }  # the README's word as the shell expands it
readme_pc_path=$(sed -n 's/^export PKG_CONFIG_PATH=//p' "$work/section" | head -n 1)
readme_lib_path=$(sed -nE 's|^LD_LIBRARY_PATH=([^ ]+) \./host.*|\1|p' "$work/section" | head -n 1)
[ -n "$readme_pc_path" ] && [ -n "$readme_lib_path" ] ||
  fail "the README does not set PKG_CONFIG_PATH and run ./host with LD_LIBRARY_PATH for a prefix of one's own"
cmake --install "$build" --prefix "$(in_home "$own_prefix")" >/dev/null
pc=$(find "$work/home" -name orvena.pc)
[ -n "$pc" ] || fail "the install at $own_prefix has no orvena.pc"
[ "$(in_home "$readme_pc_path")" = "${pc%/*}" ] ||
  fail "the README's PKG_CONFIG_PATH=$readme_pc_path is not where the install put orvena.pc (\$HOME${pc#"$work/home"})"
library=$(find "$work/home" -name 'liborvena*.so.2')
[ "$(in_home "$readme_lib_path")" = "${library%/*}" ] ||
  fail "the README's LD_LIBRARY_PATH=$readme_lib_path is not where the install put the library (\$HOME${library#"$work/home"})"
prefix=$(realpath "$(PKG_CONFIG_LIBDIR=${pc%/*} pkg-config --variable=prefix orvena)")
[ "$prefix" = "$(realpath "$(in_home "$own_prefix")")" ] || fail "orvena.pc names the prefix $prefix, not $own_prefix"
build_and_run "own prefix" "$work/own" "${pc%/*}" "${library%/*}"

# At the default prefix. The README installs without --prefix and runs
# ldconfig after it.
install_line=$(grep -nE '^cmake --install [^ ]+ *(#.*)?$' "$work/section" | head -n 1) ||
  fail "no install at the default prefix (cmake --install <dir>, no --prefix) in the README"
ldconfig_line=$(grep -nE '^(sudo )?ldconfig *(#.*)?$' "$work/section" | head -n 1) ||
  fail "the README's install at the default prefix is not followed by ldconfig"
[ "${ldconfig_line%%:*}" -gt "${install_line%%:*}" ] ||
  fail "the README runs ldconfig before its install at the default prefix"
default_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$default_prefix" = /usr/local ] || fail "the default install prefix is $default_prefix, not /usr/local"
grep -q 'default prefix /usr/local' "$work/section" || fail "the README does not name the default prefix /usr/local"
DESTDIR="$work/dest" cmake --install "$build" >/dev/null
library=$(find "$work/dest" -name 'liborvena*.so.2' | head -n 1)
[ -n "$library" ] || fail "the install at the default prefix has no liborvena*.so.2"
libdir=${library%/*}
libdir=${libdir#"$work/dest"}
pc=$(find "$work/dest" -name orvena.pc)
pcdir=${pc%/*}
pcdir=${pcdir#"$work/dest"}
# What ldconfig would make the loader search: the directories of its
# configuration (-N -X: no cache written, no links made).
ldconfig=$(command -v ldconfig || echo /sbin/ldconfig)
loader_dirs=$("$ldconfig" -v -N -X 2>/dev/null | sed -n 's/^\(\/[^:]*\):.*/\1/p')
grep -qx "$libdir" <<<"$loader_dirs" ||
  fail "ldconfig does not search $libdir, where the library goes at the default prefix (it searches: $(echo $loader_dirs))"
# The compile line finds orvena.pc with no PKG_CONFIG_PATH.
pc_path=$(pkg-config --variable=pc_path pkg-config)
grep -qx "$pcdir" < <(tr ':' '\n' <<<"$pc_path") ||
  fail "pkg-config's default path ($pc_path) lacks $pcdir, where orvena.pc goes at the default prefix"
# The loader's cache cannot be written here: the staged directory stands in
# for it.
build_and_run "default prefix" "$work/default" "$work/dest$pcdir" "$work/dest$libdir"
