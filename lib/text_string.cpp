// The freestanding string and memory routines that the stub and both libraries call.
#include "lib/text.h"

namespace zimg {

// Bytes compare as unsigned and the first difference decides, so 0x80 sorts above 0x7f. With n of
// 0 nothing is read and the result is 0.
int memcmp(const void *a, const void *b, size_t n) {
  const uint8_t *x = static_cast<const uint8_t *>(a);
  const uint8_t *y = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

void *memchr(const void *s, int c, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(s);
  uint8_t wanted = static_cast<uint8_t>(c);
  for (size_t i = 0; i < n; ++i)
    if (p[i] == wanted) return const_cast<uint8_t *>(p + i);
  return nullptr;
}

size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

size_t strnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

int strncmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    // The bytes are equal here, so a NUL ends both strings at once; going on would read past their
    // terminators.
    if (x == 0) break;
  }
  return 0;
}

int strcmp(const char *a, const char *b) { return strncmp(a, b, SIZE_MAX); }

char *strstr(const char *haystack, const char *needle) {
  size_t n = strlen(needle);
  for (const char *p = haystack;; ++p) {
    // The bound is the needle's length, so its NUL takes no part and an empty needle matches at
    // the start. Near the haystack's end the NUL differs from the needle's byte, which stops the
    // comparison there.
    if (strncmp(p, needle, n) == 0) return const_cast<char *>(p);
    if (*p == '\0') return nullptr;
  }
}

char *strrchr(const char *s, int c) {
  char wanted = static_cast<char>(c);
  const char *found = nullptr;
  for (const char *p = s;; ++p) {
    // Tested before the end check, so a search for 0 finds the terminator.
    if (*p == wanted) found = p;
    if (*p == '\0') return const_cast<char *>(found);
  }
}

}  // namespace zimg
