/* Keeps a program or shared object loadable with the C library of older
   releases (glibc 2.36) when it is built against a newer one; the build
   compiles this file only where the C library's headers have
   __isoc23_strtoul (2.38 on).

   From glibc 2.38 on, the headers send strtol, strtoul and strtoull to C23
   versions (__isoc23_strtoul, which also take a 0b prefix) whenever
   _GNU_SOURCE is set, as g++ always does. The library calls none of them
   itself, but the C++ runtime linked in statically does: its exception
   allocator reads a tuning variable with strtoul. The test programs that run
   on an older release's libraries (tests/vm) take this file too, for
   GoogleTest's number parsing. A definition here, hidden, is what those
   references bind to, so the binary asks the C library only for the plain
   functions. The numbers parsed are decimal, for which both versions agree.
   tests/check_deliverable.sh reports any other symbol newer than 2.36 that a
   new toolchain brings in. */

/* The C library's plain functions, named past the headers' redirection. */
long NqPlainStrtol(const char *text, char **end, int base) __asm__("strtol");
unsigned long NqPlainStrtoul(const char *text, char **end, int base) __asm__("strtoul");
unsigned long long NqPlainStrtoull(const char *text, char **end, int base) __asm__("strtoull");

__attribute__((visibility("hidden"))) long __isoc23_strtol(const char *text, char **end, int base);
__attribute__((visibility("hidden"))) unsigned long __isoc23_strtoul(const char *text, char **end, int base);
__attribute__((visibility("hidden"))) unsigned long long __isoc23_strtoull(const char *text, char **end, int base);

long __isoc23_strtol(const char *text, char **end, int base) { return NqPlainStrtol(text, end, base); }

unsigned long __isoc23_strtoul(const char *text, char **end, int base) { return NqPlainStrtoul(text, end, base); }

unsigned long long __isoc23_strtoull(const char *text, char **end, int base) {
  return NqPlainStrtoull(text, end, base);
}
