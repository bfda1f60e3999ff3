// Freestanding string and memory routines (memmove and memset live in firmware/firmware.h),
// number parsing and the character-class table.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zimg {

int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
char *strstr(const char *haystack, const char *needle);
int strcmp(const char *a, const char *b);             // -1, 0 or +1
int strncmp(const char *a, const char *b, size_t n);  // -1, 0 or +1
char *strrchr(const char *s, int c);

// base 0: "0x" followed by a hex digit gives 16, a leading "0" gives 8, else 10. No white
// space, no overflow check. *end gets the first byte that is not a digit of the base (the
// start itself when no digit was read); end may be NULL.
uint64_t text_parse_u64(const char *s, const char **end, unsigned base);
int64_t text_parse_s64(const char *s, const char **end, unsigned base);

constexpr uint8_t CLASS_UPPER = 0x01;
constexpr uint8_t CLASS_LOWER = 0x02;
constexpr uint8_t CLASS_DIGIT = 0x04;
constexpr uint8_t CLASS_CONTROL = 0x08;
constexpr uint8_t CLASS_PUNCT = 0x10;
constexpr uint8_t CLASS_SPACE = 0x20;
constexpr uint8_t CLASS_HEX = 0x40;
constexpr uint8_t CLASS_HARD_SPACE = 0x80;

// 256 class bytes over Latin-1.
extern const uint8_t CHARACTER_CLASSES[256];

inline bool char_is(uint8_t c, uint8_t classes) { return (CHARACTER_CLASSES[c] & classes) != 0; }

}  // namespace zimg
