// An entry point that calls through a table of function addresses kept in data: a pointer that
// only a relocation could make right, which an image nobody relocates must never carry.
#include "boot/payload.h"

namespace {
uint32_t code_size() { return zimg::kernel_code_size(); }
uint32_t first_byte() { return zimg::zimg_payload_start()[0]; }
uint32_t (*table[])() = {code_size, first_byte};
}  // namespace

extern "C" unsigned long long zimg_entry(void *, unsigned long long which) {
  return table[which & 1]();
}
