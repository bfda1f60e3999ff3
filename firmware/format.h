// The printf-style formatter.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace zimg {

// Formats into a caller-sized buffer; the field reader takes cursor and arguments by address, so
// it can advance both.
int fmt_render_va(char *buf, size_t size, const char *fmt, va_list args);
int fmt_render(char *buf, size_t size, const char *fmt, ...);
int fmt_read_int_field(const char **cursor, va_list *args);

}  // namespace zimg
