// The formatter with arbitrary format bytes, buffer sizes and argument values. Checked: nothing
// is written outside the buffer, the NUL lands at min(count, size - 1), and a cut rendering
// agrees with the full one.
//
// Input: two bytes of buffer size, one byte of format length, the format, then the bytes the
// arguments are drawn from. The arguments are passed with the types the format asks for, so
// the scan below follows the formatter's directive grammar; strings are NULL or point at
// NUL-terminated text made from the input.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/format.h"

namespace {

enum Kind { STAR, INT, INT64, POINTER, TEXT, WIDE_TEXT };
constexpr size_t MAX_ARGS = 4;
constexpr int MAX_DIGITS = 3;  // keeps widths small, so runs stay fast

struct Input {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  uint64_t take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | (pos < size ? data[pos++] : 0);
    return v;
  }
};

bool is_flag(char c) { return c == ' ' || c == '#' || c == '0' || c == '-' || c == '+'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits are skipped; false when a run is too long to be worth rendering.
bool skip_digits(const char *&p) {
  int n = 0;
  for (; is_digit(*p); ++p) ++n;
  return n <= MAX_DIGITS;
}

// The argument kinds the format takes, in order; false when the format is not one to run.
bool scan(const char *p, std::vector<Kind> &kinds) {
  while (*p) {
    if (*p != '%') { ++p; continue; }
    if (p[1] == '%') { p += 2; continue; }
    ++p;
    while (is_flag(*p)) ++p;
    if (*p == '*') { kinds.push_back(STAR); ++p; }
    else if (!skip_digits(p)) return false;
    if (*p == '.') {
      ++p;
      if (*p == '*') { kinds.push_back(STAR); ++p; }
      else if (!skip_digits(p)) return false;
    }
    int l = 0, h = 0;
    if (*p == 'h') { h = p[1] == 'h' ? 2 : 1; p += h; }
    else if (*p == 'l') { l = p[1] == 'l' ? 2 : 1; p += l; }
    switch (*p) {
      case 'c': kinds.push_back(INT); break;
      case 's': kinds.push_back(l == 1 ? WIDE_TEXT : TEXT); break;
      case 'p': kinds.push_back(POINTER); break;
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        kinds.push_back(l ? INT64 : INT);
        break;
      default: return kinds.size() <= MAX_ARGS;  // the output ends here
    }
    (void)h;
    ++p;
    if (kinds.size() > MAX_ARGS) return false;
  }
  return true;
}

struct Texts {
  std::string narrow;
  std::u16string wide;
};

struct Renderer {
  const std::vector<Kind> &kinds;
  Input &in;
  const Texts &texts;

  template <class... Args> int call(char *buf, size_t size, const char *fmt, Args... args) {
    size_t i = sizeof...(Args);
    if (i == kinds.size()) return zimg::fmt_render(buf, size, fmt, args...);
    if constexpr (sizeof...(Args) < MAX_ARGS) {
      switch (kinds[i]) {
        case STAR: return call(buf, size, fmt, args..., static_cast<int>(in.take(2) % 601) - 300);
        case INT: return call(buf, size, fmt, args..., static_cast<int>(in.take(4)));
        case INT64: return call(buf, size, fmt, args..., in.take(8));
        case POINTER: return call(buf, size, fmt, args..., reinterpret_cast<void *>(in.take(8)));
        case TEXT:
          return call(buf, size, fmt, args..., in.take(1) % 4 == 0 ? nullptr : texts.narrow.c_str());
        case WIDE_TEXT:
          return call(buf, size, fmt, args..., in.take(1) % 4 == 0 ? nullptr : texts.wide.c_str());
      }
    }
    std::abort();
  }
};

constexpr size_t GUARD = 32;
constexpr char GUARD_BYTE = '\x5A';

struct Result {
  int count;
  std::vector<char> area;
};

Result render_guarded(const std::vector<Kind> &kinds, const uint8_t *args, size_t args_size,
                      const Texts &texts, const char *fmt, size_t size) {
  Input in{args, args_size};
  Renderer r{kinds, in, texts};
  Result out{0, std::vector<char>(size + 2 * GUARD, GUARD_BYTE)};
  char *buf = out.area.data() + GUARD;
  out.count = r.call(size == 0 ? nullptr : buf, size, fmt);
  for (size_t i = 0; i < GUARD; ++i)
    if (out.area[i] != GUARD_BYTE || out.area[GUARD + size + i] != GUARD_BYTE) std::abort();
  if (out.count < 0) std::abort();
  if (size != 0) {
    size_t nul = static_cast<size_t>(out.count) < size - 1 ? out.count : size - 1;
    if (buf[nul] != 0) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  size_t buffer_size = ((data[0] << 8) | data[1]) % 320;
  size_t fmt_len = data[2];
  if (size < 3 + fmt_len) return 0;
  std::string fmt(reinterpret_cast<const char *>(data + 3), fmt_len);
  fmt = fmt.c_str();  // the formatter stops at the first NUL anyway
  std::vector<Kind> kinds;
  if (!scan(fmt.c_str(), kinds)) return 0;

  const uint8_t *args = data + 3 + fmt_len;
  size_t args_size = size - 3 - fmt_len;
  Texts texts;
  for (size_t i = 0; i < args_size && i < 64; ++i) {
    if (args[i]) texts.narrow.push_back(static_cast<char>(args[i]));
    if (i + 1 < args_size && (args[i] | args[i + 1]))
      texts.wide.push_back(static_cast<char16_t>(args[i] | (args[i + 1] << 8)));
  }

  Result cut = render_guarded(kinds, args, args_size, texts, fmt.c_str(), buffer_size);
  size_t full_size = static_cast<size_t>(cut.count) + 1;
  Result full = render_guarded(kinds, args, args_size, texts, fmt.c_str(), full_size);
  if (full.count != cut.count) std::abort();
  // With room for everything the NUL is at the count, and the cut text is a prefix of it.
  const char *cut_text = cut.area.data() + GUARD;
  const char *full_text = full.area.data() + GUARD;
  if (buffer_size != 0) {
    size_t shown = strnlen(cut_text, buffer_size);
    if (std::memcmp(cut_text, full_text, shown) != 0) std::abort();
  }
  return 0;
}
