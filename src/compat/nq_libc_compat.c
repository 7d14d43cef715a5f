/* Keeps the shared object loadable with the C library of older releases
   (glibc 2.36) when it is built against a newer one; the build compiles this
   file only where the C library's headers have __isoc23_strtoul (2.38 on).

   From glibc 2.38 on, the headers send strtoul and its kin to C23 versions
   (__isoc23_strtoul, which also takes a 0b prefix) whenever _GNU_SOURCE is
   set, as g++ always does. The library calls none of them itself, but the
   C++ runtime linked in statically does: its exception allocator reads a
   tuning variable with strtoul. A definition here, hidden, is what that
   reference binds to, so the shared object asks the C library only for the
   plain strtoul. The value parsed there is a decimal number, for which both
   versions agree. tests/check_deliverable.sh reports any other symbol newer
   than 2.36 that a new toolchain brings in. */

/* The C library's plain strtoul, named past the headers' redirection. */
unsigned long NqPlainStrtoul(const char *text, char **end, int base) __asm__("strtoul");

__attribute__((visibility("hidden"))) unsigned long __isoc23_strtoul(const char *text, char **end, int base);

unsigned long __isoc23_strtoul(const char *text, char **end, int base) {
  return NqPlainStrtoul(text, end, base);
}
