// A stand-in for the stub, just enough to link a real image around a payload without the rest
// of the boot code. Started by firmware, it prints what it finds through the payload marks
// (frame length, trailer, code size) and returns, so that a test can see the image was loaded
// and entered and that the marks hold wherever the firmware put it. It also has initialised
// and zero-initialised data, so that .data has contents and a tail in memory.
#include "boot/payload.h"
#include "firmware/efi.h"

namespace {

int calls = 1;
int seen[200];

zimg::CHAR16 *put_text(zimg::CHAR16 *at, const char *text) {
  while (*text) *at++ = zimg::CHAR16(*text++);
  return at;
}

zimg::CHAR16 *put_hex(zimg::CHAR16 *at, uint64_t value) {
  at = put_text(at, "0x");
  int shift = 60;
  while (shift > 0 && !(value >> shift)) shift -= 4;
  for (; shift >= 0; shift -= 4) *at++ = zimg::CHAR16("0123456789abcdef"[(value >> shift) & 15]);
  return at;
}

}  // namespace

extern "C" zimg::EFI_STATUS zimg_entry(zimg::EFI_HANDLE, zimg::EFI_SYSTEM_TABLE *system_table) {
  const uint8_t *start = zimg::zimg_payload_start(), *end = zimg::zimg_payload_end();
  uint32_t trailer = end[-4] | end[-3] << 8 | end[-2] << 16 | uint32_t(end[-1]) << 24;
  // 0x25 when .data was loaded (calls starts at 1) and .bss zeroed (seen starts at 0).
  int before = calls % 200;
  calls = before + 1;
  seen[before] += 5;
  zimg::CHAR16 line[160];
  zimg::CHAR16 *at = put_text(line, "zimg mini stub: frame ");
  at = put_hex(at, uint64_t(end - start) - 4);
  at = put_text(at, ", trailer ");
  at = put_hex(at, trailer);
  at = put_text(at, ", code size ");
  at = put_hex(at, zimg::kernel_code_size());
  at = put_text(at, ", data ");
  at = put_hex(at, uint64_t(calls * 16 + seen[before]));
  at = put_text(at, "\r\n");
  *at = 0;
  system_table->ConOut->OutputString(system_table->ConOut, line);
  return 0;
}
