/* The few string.h routines that zstd and libfdt call, for the freestanding stub build. Their
 * definitions are the stub's own (image/libc_glue.cpp). */
#ifndef ZIMG_FREESTANDING_STRING_H
#define ZIMG_FREESTANDING_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
char *strrchr(const char *s, int c);

#ifdef __cplusplus
}
#endif

#endif
