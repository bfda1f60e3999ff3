// Console output: the stub's UTF-8 text turned into the UTF-16 pieces that OutputString takes,
// and the levelled printer every message goes through.
#include "firmware/console.h"

#include <stdarg.h>

#include "firmware/firmware.h"
#include "firmware/format.h"

namespace zimg {

int32_t log_threshold = THRESHOLD_DEFAULT;

namespace {

constexpr size_t CONOUT_UNITS = 128;      // 127 units and the NUL
constexpr size_t CONOUT_FLUSH_AT = 126;   // a character may add two more units after this
constexpr size_t MESSAGE_BYTES = 256;
constexpr char STUB_PREFIX[] = "EFI stub: ";
constexpr char TRUNCATED_LINE[] = "[Message truncated]\n";

int leading_ones(uint8_t b) {
  int n = 0;
  for (; n < 8 && (b & (0x80 >> n)); ++n) {
  }
  return n;
}

// The code point of a well-formed sequence at s and its length, or 0 when the bytes do not
// form one (cut short, overlong, a surrogate, beyond U+10FFFF). A NUL is not a continuation
// byte, so this never reads past the end of the text.
size_t utf8_decode(const uint8_t *s, uint32_t *value) {
  int n = leading_ones(s[0]);
  if (n < 2 || n > 4) return 0;
  uint32_t v = s[0] & (0x7Fu >> n);
  for (int k = 1; k < n; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[k] & 0x3Fu);
  }
  uint32_t shortest = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (v < shortest || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *value = v;
  return static_cast<size_t>(n);
}

// Puts the character at s into units at *i and returns how many bytes it took. Malformed
// bytes are shown as the Latin-1 character of the same number rather than dropped, so a bad
// string is still readable on the console.
size_t utf8_to_units(const uint8_t *s, CHAR16 *units, size_t *i) {
  if (s[0] == '\n') units[(*i)++] = u'\r';
  uint32_t v = 0;
  size_t n = s[0] < 0x80 ? 0 : utf8_decode(s, &v);
  if (n == 0) {
    units[(*i)++] = s[0];
    return 1;
  }
  if (v < 0x10000) {
    units[(*i)++] = static_cast<CHAR16>(v);
  } else {
    units[(*i)++] = static_cast<CHAR16>(0xD800 + ((v - 0x10000) >> 10));
    units[(*i)++] = static_cast<CHAR16>(0xDC00 + (v & 0x3FF));
  }
  return n;
}

// The level digit after SOH, or -1 for a text without a level.
int message_level(const char *fmt) {
  if (fmt[0] == '\x01' && fmt[1] >= '0' && fmt[1] <= '7') return fmt[1] - '0';
  return -1;
}

// The level marker is not part of the visible text; SOH before anything else is kept, so the
// mistake shows on the console.
const char *message_text(const char *fmt) {
  if (fmt[0] == '\x01' && ((fmt[1] >= '0' && fmt[1] <= '7') || fmt[1] == 'c')) return fmt + 2;
  return fmt;
}

}  // namespace

EFI_STATUS conout_write_utf16(const CHAR16 *s) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = firmware_system_table->ConOut;
  return out->OutputString(out, s);
}

void conout_write_utf8(const char *s) {
  CHAR16 units[CONOUT_UNITS] = {};
  size_t i = 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(s);
  while (*p != 0) {
    p += utf8_to_units(p, units, &i);
    if (*p == 0 || i >= CONOUT_FLUSH_AT) {
      units[i] = 0;
      conout_write_utf16(units);
      i = 0;
    }
  }
}

int log_emit(const char *fmt, ...) {
  int level = message_level(fmt);
  if (level >= log_threshold) return 0;
  char message[MESSAGE_BYTES] = {};
  if (level >= 0) conout_write_utf8(STUB_PREFIX);
  va_list args;
  va_start(args, fmt);
  int n = fmt_render_va(message, sizeof message, message_text(fmt), args);
  va_end(args);
  conout_write_utf8(message);
  if (static_cast<uint32_t>(n) >= MESSAGE_BYTES) {
    conout_write_utf8(TRUNCATED_LINE);
    return -1;
  }
  return n;
}

}  // namespace zimg
