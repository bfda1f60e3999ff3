/* Included ahead of every zstd source in the stub build. zstd asks for its C library through
 * zstd_deps.h, whose sections are guarded by the macros below: defining them here first gives
 * zstd our routines instead of a C library we do not have.
 *
 * Allocation: the stub decodes into a context it placed itself, so zstd's own allocation hooks
 * must never run. They yield NULL (creation fails cleanly) and no malloc, calloc or free symbol
 * is ever referenced, which the link check would refuse. */
#ifndef ZIMG_ZSTD_PRELUDE_H
#define ZIMG_ZSTD_PRELUDE_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define ZSTD_DEPS_COMMON
#define ZSTD_memcpy(d, s, l) memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) memset((p), (v), (l))

#define ZSTD_DEPS_MALLOC
#define ZSTD_malloc(s) ((void)(s), (void *)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void *)0)
#define ZSTD_free(p) ((void)(p))

/* Only reached with DEBUGLEVEL above 0, which the stub never builds. */
#define ZSTD_DEPS_ASSERT
#define ZSTD_DEPS_IO
#define ZSTD_DEBUG_PRINT(...) ((void)0)

#endif
