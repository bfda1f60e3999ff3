// The printf-style formatter: integers, pointers, characters and strings into a fixed buffer,
// 16-bit text written out as UTF-8. No floating point, no %n, no positional arguments, and no
// 64-bit division (the target has none worth calling this early).
#include "firmware/format.h"

#include <stdint.h>

#include "firmware/efi.h"
#include "lib/text.h"

namespace zimg {
namespace {

constexpr uint8_t FLAG_ZERO = 0x01;
constexpr uint8_t FLAG_SIGNED = 0x02;
constexpr uint8_t FLAG_PLUS = 0x04;
constexpr uint8_t FLAG_SPACE = 0x08;
constexpr uint8_t FLAG_LEFT = 0x10;
constexpr uint8_t FLAG_LOWER = 0x20;
constexpr uint8_t FLAG_ALT = 0x40;
constexpr uint8_t FLAG_WIDE = 0x80;

constexpr int32_t TEXT_LIMIT = 0x7FFFFFFF;
constexpr int SCRATCH_SIZE = 22;  // octal digits of the largest 64-bit value
constexpr int DECIMAL_FIELD = 20;
constexpr char DIGITS[] = "0123456789ABCDEF";
constexpr char NULL_TEXT[] = "(null)";

enum Modifier : uint8_t { MOD_NONE, MOD_HH, MOD_H, MOD_L, MOD_LL };

struct Sink {
  char *buf;
  size_t size;
  size_t count;  // bytes produced, stored or not
};

struct Directive {
  uint8_t flags;
  int32_t width;
  int32_t precision;  // -1 when absent
  Modifier modifier;
};

void put_byte(Sink &out, char c) {
  if (out.count < out.size) out.buf[out.count] = c;
  out.count++;
}

// Widths are signed 32-bit; the arithmetic around them is done in 64 bits so that no
// combination of width and length can overflow.
void put_fill(Sink &out, char c, int64_t n) {
  for (; n > 0; --n) put_byte(out, c);
}

void put_bytes(Sink &out, const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i) put_byte(out, s[i]);
}

// A multi-byte UTF-8 sequence goes in whole, with room for the terminator behind it, or not at
// all, so a cut never leaves half a character for the console to misread.
void put_sequence(Sink &out, const uint8_t *bytes, size_t k) {
  size_t c = out.count;
  if (c < out.size) out.buf[c] = 0;
  out.count = c + k;
  if (c + k >= out.size) return;
  for (size_t i = 0; i < k; ++i) out.buf[c + i] = static_cast<char>(bytes[i]);
}

// --- digits ----------------------------------------------------------------------------------

uint32_t quotient_10000(uint32_t sum) {
  return static_cast<uint32_t>((static_cast<uint64_t>(sum) * 0x346DC5D7u) >> 43);
}

// Four decimal digits of r (< 10000) ending just before end.
void put_group_digits(char *end, uint32_t r) {
  for (int i = 1; i <= 4; ++i) {
    uint32_t q = (r * 0xCCDu) >> 15;
    end[-i] = static_cast<char>('0' + (r - q * 10));
    r = q;
  }
}

// Decimal digits in 32-bit arithmetic: the value's 16-bit quarters are regrouped into
// base-10000 groups, lowest first, each carrying into the next.
int digits_decimal(uint64_t v, char *scratch_end) {
  uint32_t q0 = v & 0xFFFF, q1 = (v >> 16) & 0xFFFF, q2 = (v >> 32) & 0xFFFF, q3 = v >> 48;
  uint32_t groups[5];
  uint32_t sum = q0 + 5536 * q1 + 7296 * q2 + 656 * q3;
  uint32_t carry = quotient_10000(sum);
  groups[0] = sum - carry * 10000;
  sum = carry + 6 * q1 + 9496 * q2 + 7671 * q3;
  carry = quotient_10000(sum);
  groups[1] = sum - carry * 10000;
  sum = carry + 42 * q2 + 4749 * q3;
  carry = quotient_10000(sum);
  groups[2] = sum - carry * 10000;
  sum = carry + 281 * q3;
  carry = quotient_10000(sum);
  groups[3] = sum - carry * 10000;
  groups[4] = carry;
  for (int g = 0; g < 5; ++g) put_group_digits(scratch_end - 4 * g, groups[g]);
  int n = DECIMAL_FIELD;
  while (n > 0 && scratch_end[-n] == '0') --n;
  return n;
}

// Octal and hexadecimal digits come from shifts and masks.
int digits_power_of_two(uint64_t v, unsigned shift, uint8_t lower, char *scratch_end) {
  int n = 0;
  unsigned mask = (1u << shift) - 1;
  for (; v != 0; v >>= shift) {
    char d = DIGITS[v & mask];
    if (d >= 'A') d = static_cast<char>(d | lower);
    scratch_end[-++n] = d;
  }
  return n;
}

// --- directive parts ---------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

uint8_t flag_of(char c) {
  switch (c) {
    case '0': return FLAG_ZERO;
    case '+': return FLAG_PLUS;
    case ' ': return FLAG_SPACE;
    case '-': return FLAG_LEFT;
    case '#': return FLAG_ALT;
    default: return 0;
  }
}

Modifier read_modifier(const char **cursor) {
  const char *p = *cursor;
  if (*p != 'h' && *p != 'l') return MOD_NONE;
  bool doubled = p[1] == p[0];
  Modifier m = *p == 'h' ? (doubled ? MOD_HH : MOD_H) : (doubled ? MOD_LL : MOD_L);
  *cursor = p + (doubled ? 2 : 1);
  return m;
}

// Flags, width, precision and length modifier; the cursor is left at the conversion character.
Directive read_directive(const char **cursor, va_list *args) {
  Directive d{0, 0, -1, MOD_NONE};
  for (uint8_t f; (f = flag_of(**cursor)) != 0; ++*cursor) d.flags |= f;
  d.width = fmt_read_int_field(cursor, args);
  if (d.width < 0) {
    d.flags |= FLAG_LEFT;
    d.width = static_cast<int32_t>(0u - static_cast<uint32_t>(d.width));
  }
  if (d.flags & FLAG_LEFT) d.flags &= ~FLAG_ZERO;
  if (**cursor == '.') {
    ++*cursor;
    d.precision = fmt_read_int_field(cursor, args);
    if (d.precision >= 0) d.flags &= ~FLAG_ZERO;
    else d.precision = -1;
  }
  d.modifier = read_modifier(cursor);
  return d;
}

// --- integers ----------------------------------------------------------------------------------

uint64_t take_integer(char conv, Modifier m, va_list *args) {
  if (conv == 'p') return reinterpret_cast<uintptr_t>(va_arg(*args, void *));
  bool is_signed = conv == 'd' || conv == 'i';
  if (m == MOD_L || m == MOD_LL) return va_arg(*args, uint64_t);
  int v = va_arg(*args, int);
  if (m == MOD_HH) return is_signed ? static_cast<uint64_t>(static_cast<int8_t>(v)) : static_cast<uint8_t>(v);
  if (m == MOD_H) return is_signed ? static_cast<uint64_t>(static_cast<int16_t>(v)) : static_cast<uint16_t>(v);
  return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
}

unsigned base_of(char conv) {
  if (conv == 'o') return 8;
  if (conv == 'x' || conv == 'X' || conv == 'p') return 16;
  return 10;
}

// Flags as the conversion leaves them: the signed and lower-case properties added, the flags
// that mean nothing to it dropped.
uint8_t integer_flags(char conv, uint8_t flags) {
  if (conv == 'd' || conv == 'i') return static_cast<uint8_t>((flags | FLAG_SIGNED) & ~FLAG_ALT);
  flags &= ~(FLAG_PLUS | FLAG_SPACE);
  if (conv == 'u') return flags & ~FLAG_ALT;
  if (conv == 'x' || conv == 'p') return flags | FLAG_LOWER;
  return flags;
}

int integer_digits(uint64_t v, unsigned base, uint8_t flags, char *scratch_end) {
  if (base == 10) return v == 0 ? 0 : digits_decimal(v, scratch_end);
  uint8_t lower = (flags & FLAG_LOWER) ? 0x20 : 0;
  return digits_power_of_two(v, base == 8 ? 3 : 4, lower, scratch_end);
}

void render_integer(Sink &out, char conv, Directive d, va_list *args) {
  uint64_t v = take_integer(conv, d.modifier, args);
  uint8_t flags = integer_flags(conv, d.flags);
  int64_t width = d.width;
  char sign = 0;
  if ((flags & FLAG_SIGNED) && static_cast<int64_t>(v) < 0) {
    sign = '-';
    v = 0 - v;
  } else if (flags & FLAG_SIGNED) {
    sign = (flags & FLAG_PLUS) ? '+' : (flags & FLAG_SPACE) ? ' ' : 0;
  }
  if (sign) width -= 1;
  unsigned base = base_of(conv);
  char scratch[SCRATCH_SIZE];
  char *scratch_end = scratch + SCRATCH_SIZE;
  int64_t n = integer_digits(v, base, flags, scratch_end);
  int64_t precision = d.precision >= 0 ? d.precision : (conv == 'p' ? 16 : 1);
  int64_t digits = n > precision ? n : precision;
  bool prefix = false;
  if ((flags & FLAG_ALT) && base == 8 && n >= precision) digits += 1;
  if ((flags & FLAG_ALT) && base == 16 && digits >= 1) {
    prefix = true;
    width -= 2;
  }
  int64_t field = (flags & FLAG_ZERO) && width > digits ? width : digits;
  int64_t fill = width - field;
  if (!(flags & FLAG_LEFT)) put_fill(out, ' ', fill);
  if (sign) put_byte(out, sign);
  if (prefix) {
    put_byte(out, '0');
    put_byte(out, conv == 'X' ? 'X' : 'x');
  }
  put_fill(out, '0', field - n);
  put_bytes(out, scratch_end - n, static_cast<size_t>(n));
  if (flags & FLAG_LEFT) put_fill(out, ' ', fill);
}

// --- characters and strings -------------------------------------------------------------------

void render_bytes(Sink &out, Directive d, const char *s, size_t m) {
  int64_t fill = static_cast<int64_t>(d.width) - static_cast<int64_t>(m);
  if (!(d.flags & FLAG_LEFT)) put_fill(out, ' ', fill);
  put_bytes(out, s, m);
  if (d.flags & FLAG_LEFT) put_fill(out, ' ', fill);
}

// A NULL string shows as "(null)", never cut: a precision too small for it shows nothing.
void render_null(Sink &out, Directive d) {
  bool shown = d.precision < 0 || d.precision >= 6;
  render_bytes(out, d, NULL_TEXT, shown ? sizeof NULL_TEXT - 1 : 0);
}

bool is_high_surrogate(CHAR16 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(CHAR16 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The units that fit the budget in bytes of UTF-8; *units gets how many of them there are.
// The budget is checked before each unit is read, so the caller's text is never read past it.
int64_t wide_measure(const CHAR16 *s, int64_t budget, size_t *units) {
  int64_t total = 0;
  size_t i = 0;
  while (total < budget && s[i] != 0) {
    CHAR16 u = s[i];
    int64_t cost = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    size_t taken = 1;
    if (is_high_surrogate(u)) {
      if (total + 3 >= budget) break;
      if (is_low_surrogate(s[i + 1])) {
        cost = 4;
        taken = 2;
      }
    } else if (total + cost > budget) {
      break;
    }
    total += cost;
    i += taken;
  }
  *units = i;
  return total;
}

// The UTF-8 bytes of unit s[i] (with its low surrogate when they pair, within end); returns
// the number of units used.
size_t wide_encode(const CHAR16 *s, size_t i, size_t end, uint8_t *bytes, size_t *k) {
  uint32_t u = s[i];
  size_t used = 1;
  if (is_high_surrogate(static_cast<CHAR16>(u)) && i + 1 < end && is_low_surrogate(s[i + 1])) {
    u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
    used = 2;
  } else if (u >= 0xD800 && u <= 0xDFFF) {
    u = 0xFFFD;
  }
  if (u < 0x80) {
    bytes[0] = static_cast<uint8_t>(u);
    *k = 1;
  } else if (u < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    *k = 2;
  } else if (u < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    *k = 3;
  } else {
    bytes[0] = static_cast<uint8_t>(0xF0 | (u >> 18));
    bytes[1] = static_cast<uint8_t>(0x80 | ((u >> 12) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
    bytes[3] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    *k = 4;
  }
  return used;
}

// 16-bit text as UTF-8: measured first (the length sets the fill), then converted straight
// into the buffer.
void render_wide(Sink &out, Directive d, const CHAR16 *s, int64_t budget) {
  size_t units = 0;
  int64_t m = budget > 0 ? wide_measure(s, budget, &units) : 0;
  int64_t fill = static_cast<int64_t>(d.width) - m;
  if (!(d.flags & FLAG_LEFT)) put_fill(out, ' ', fill);
  size_t i = 0;
  while (i < units) {
    uint8_t bytes[4];
    size_t k = 0;
    i += wide_encode(s, i, units, bytes, &k);
    if (k == 1) put_byte(out, static_cast<char>(bytes[0]));
    else put_sequence(out, bytes, k);
  }
  if (d.flags & FLAG_LEFT) put_fill(out, ' ', fill);
}

void render_char(Sink &out, Directive d, va_list *args) {
  int v = va_arg(*args, int);
  if (d.modifier == MOD_L) {
    const CHAR16 unit[2] = {static_cast<CHAR16>(v & 0xFFFF), 0};
    d.flags |= FLAG_WIDE;
    render_wide(out, d, unit, TEXT_LIMIT);
    return;
  }
  const char byte = static_cast<char>(v);
  render_bytes(out, d, &byte, 1);
}

void render_string(Sink &out, Directive d, va_list *args) {
  if (d.modifier == MOD_L) {
    const CHAR16 *s = va_arg(*args, const CHAR16 *);
    if (s == nullptr) return render_null(out, d);
    d.flags |= FLAG_WIDE;
    return render_wide(out, d, s, d.precision >= 0 ? d.precision : TEXT_LIMIT);
  }
  const char *s = va_arg(*args, const char *);
  if (s == nullptr) return render_null(out, d);
  size_t limit = d.precision >= 0 ? static_cast<size_t>(d.precision) : TEXT_LIMIT;
  render_bytes(out, d, s, strnlen(s, limit));
}

// One directive, the cursor just past its '%'. False when the conversion character is not
// one of ours: the output ends there.
bool render_directive(Sink &out, const char **cursor, va_list *args) {
  Directive d = read_directive(cursor, args);
  char conv = **cursor;
  switch (conv) {
    case 'c': render_char(out, d, args); break;
    case 's': render_string(out, d, args); break;
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
      render_integer(out, conv, d, args);
      break;
    default: return false;
  }
  ++*cursor;
  return true;
}

}  // namespace

int fmt_read_int_field(const char **cursor, va_list *args) {
  const char *p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*args, int);
  }
  uint32_t value = 0;
  for (; is_digit(*p); ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
  *cursor = p;
  return static_cast<int>(value);
}

int fmt_render_va(char *buf, size_t size, const char *fmt, va_list args) {
  Sink out{buf, size, 0};
  va_list ap;
  va_copy(ap, args);
  const char *p = fmt;
  while (*p != 0) {
    if (*p != '%') {
      put_byte(out, *p++);
    } else if (p[1] == '%') {
      put_byte(out, '%');
      p += 2;
    } else {
      ++p;
      if (!render_directive(out, &p, &ap)) break;
    }
  }
  va_end(ap);
  if (size != 0) buf[out.count < size - 1 ? out.count : size - 1] = 0;
  return static_cast<int>(out.count);
}

int fmt_render(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = fmt_render_va(buf, size, fmt, args);
  va_end(args);
  return n;
}

}  // namespace zimg
