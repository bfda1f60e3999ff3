// Serial output over the PL011 and the byte helpers every report uses.
#include "tests/e2e/kernel/kernel.h"

namespace zimg::zk {
namespace {

constexpr uint64_t PL011_DATA = 0x00;
constexpr uint64_t PL011_FLAGS = 0x18;
constexpr uint32_t PL011_TX_FULL = 1u << 5;

uint64_t uart_base_address = 0x09000000;

// The volatile access makes each poll of the flags a real load from the device instead of a value
// kept in a register.
volatile uint32_t *uart_register(uint64_t offset) {
  return reinterpret_cast<volatile uint32_t *>(uart_base_address + offset);
}

char hex_digit(unsigned value) {
  return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}

}  // namespace

void out_init(uint64_t uart_base) { uart_base_address = uart_base; }

void out_char(char c) {
  // Waits for room in the transmitter, since a byte written while it is full would be lost.
  while (*uart_register(PL011_FLAGS) & PL011_TX_FULL) {
  }
  *uart_register(PL011_DATA) = static_cast<uint8_t>(c);
}

void out_str(const char *text) {
  while (*text) out_char(*text++);
}

void out_hex(uint64_t value) {
  out_str("0x");
  // Starts at the top digit and skips zeros, but stops at shift 0 so that zero still prints as
  // 0x0. For 0x1f0 the first digit printed is at shift 8.
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out_char(hex_digit((value >> shift) & 0xf));
}

void out_dec(uint64_t value) {
  // The largest 64-bit value has 20 decimal digits. They are produced lowest first and printed
  // backwards; the do loop gives zero its one digit.
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (count) out_char(digits[--count]);
}

void out_bytes_hex(const uint8_t *bytes, uint64_t length) {
  for (uint64_t i = 0; i < length; i++) {
    out_char(hex_digit(bytes[i] >> 4));
    out_char(hex_digit(bytes[i] & 0xf));
  }
}

// The usual text form: the first three fields little-endian, the last two as bytes.
void out_guid(const uint8_t *guid) {
  // Bytes 0a c2 3f e0 at the start of a GUID print as e03fc20a.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out_char('-');
    out_bytes_hex(guid + order[i], 1);
  }
}

void out_line_start(const char *what) {
  out_str("ZK ");
  out_str(what);
}

void out_line_end() { out_str("\r\n"); }

uint32_t le32(const uint8_t *p) {
  // Each byte is widened before its shift; left as int, a top byte of 0x80 or more would not fit
  // after the shift by 24.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }
uint32_t be32(const uint8_t *p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

bool text_equal(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  // The loop stops at the first difference or at the end of a, so "smc" against "smcc" compares
  // NUL with 'c' and fails.
  return *a == *b;
}

// The running hash is passed in, so data in several pieces can be hashed by feeding each result to
// the next call. A zero length returns it unchanged.
uint64_t fnv1a(uint64_t hash, const uint8_t *bytes, uint64_t length) {
  for (uint64_t i = 0; i < length; i++) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

}  // namespace zimg::zk

// The compiler may emit calls to these for struct copies and zeroing.
extern "C" void *memset(void *dest, int value, size_t count) {
  auto *d = static_cast<uint8_t *>(dest);
  for (size_t i = 0; i < count; i++) d[i] = static_cast<uint8_t>(value);
  return dest;
}
extern "C" void *memcpy(void *dest, const void *src, size_t count) {
  auto *d = static_cast<uint8_t *>(dest);
  const auto *s = static_cast<const uint8_t *>(src);
  // Copies upwards one byte at a time, so the two ranges must not overlap.
  for (size_t i = 0; i < count; i++) d[i] = s[i];
  return dest;
}
