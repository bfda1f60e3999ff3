// The C library names that zstd, libfdt and the compiler's own lowering call in the stub build,
// each forwarding to the stub's routine. This is the only place these names are defined, and it
// is built for the target only: on the host the same libraries use the host's C library.
#include <stddef.h>
#include <stdint.h>

#include "firmware/firmware.h"
#include "lib/text.h"

extern "C" {

// One routine for both: memmove is correct for every copy memcpy may be asked for.
void *memcpy(void *dst, const void *src, size_t n) { return zimg::memmove(dst, src, n); }
void *memmove(void *dst, const void *src, size_t n) { return zimg::memmove(dst, src, n); }
void *memset(void *dst, int c, size_t n) { return zimg::memset(dst, c, n); }
int memcmp(const void *a, const void *b, size_t n) { return zimg::memcmp(a, b, n); }
void *memchr(const void *s, int c, size_t n) { return zimg::memchr(s, c, n); }
size_t strlen(const char *s) { return zimg::strlen(s); }
size_t strnlen(const char *s, size_t max) { return zimg::strnlen(s, max); }
char *strrchr(const char *s, int c) { return zimg::strrchr(s, c); }
int strcmp(const char *a, const char *b) { return zimg::strcmp(a, b); }
int strncmp(const char *a, const char *b, size_t n) { return zimg::strncmp(a, b, n); }
char *strstr(const char *haystack, const char *needle) { return zimg::strstr(haystack, needle); }

// The terminating NUL counts as part of the string, so strchr(s, 0) finds the end.
char *strchr(const char *s, int c) {
  return static_cast<char *>(zimg::memchr(s, c, zimg::strlen(s) + 1));
}

// libfdt's objects are built with stack protection. The guard is a fixed value: the stub has no
// entropy before it has the firmware, and a constant in read-only data needs no relocation.
extern const uintptr_t __stack_chk_guard = 0x5a1d3c9e7b2f4a61u;

// A smashed stack means the stub's state can no longer be trusted: stop here, quietly, rather
// than return into whatever the overwritten frame holds.
[[noreturn]] void __stack_chk_fail() {
  for (;;) {
    __asm__ volatile("wfi");
  }
}

}  // extern "C"
