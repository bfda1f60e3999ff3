// Numbers in the text of the command line: base detection, no white space, no overflow check.
#include "lib/text.h"

namespace zimg {

// The value of a digit in bases up to 16, or 16 when the byte is none.
static unsigned digit_value(char c) {
  uint8_t b = static_cast<uint8_t>(c);
  if (char_is(b, CLASS_DIGIT)) return b - '0';
  if (char_is(b, CLASS_HEX)) return (b | 0x20) - 'a' + 10;
  return 16;
}

// "0x" or "0X" counts as a prefix only when a hexadecimal digit follows it.
static bool hex_prefix(const char *s) {
  return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16;
}

uint64_t text_parse_u64(const char *s, const char **end, unsigned base) {
  const char *p = s;
  if (base == 0) {
    if (hex_prefix(p))
      base = 16;
    else
      base = p[0] == '0' ? 8 : 10;
  }
  if (base == 16 && hex_prefix(p)) p += 2;
  uint64_t value = 0;
  const char *first = p;
  for (unsigned d; (d = digit_value(*p)) < base; ++p) value = value * base + d;
  if (end) *end = p == first ? s : p;
  return value;
}

int64_t text_parse_s64(const char *s, const char **end, unsigned base) {
  bool negative = s[0] == '-';
  const char *digits = (s[0] == '-' || s[0] == '+') ? s + 1 : s;
  const char *stop = digits;
  uint64_t value = text_parse_u64(digits, &stop, base);
  if (end) *end = stop == digits ? s : stop;
  return static_cast<int64_t>(negative ? 0 - value : value);
}

}  // namespace zimg
