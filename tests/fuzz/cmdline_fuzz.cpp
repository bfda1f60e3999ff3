// The command line from arbitrary load options. The options sit in a heap block of exactly
// their size, so any read past LoadOptionsSize is caught. Checked: the line fits the kernel's
// limit, holds no line feed, fits its block, and nothing else stays allocated.
//
// Input: one byte of mode (bit 0: options NULL with the size kept), then the raw options.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot/cmdline_fetch.h"
#include "boot/options.h"
#include "firmware/firmware.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace zimg;
using fuzz::check;

// Whole UTF-8 sequences only: the kernel must never get half a character.
bool valid_utf8(const uint8_t *s, size_t n) {
  for (size_t i = 0; i < n;) {
    uint8_t c = s[i];
    size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    if (c >= 0x80 && (c & 0xC0) == 0x80) return false;  // a continuation byte first
    if ((c & 0xF8) == 0xF8) return false;
    for (size_t k = 1; k <= extra; ++k)
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fakefw::FakeFirmware &fw = fuzz::firmware();
  if (size < 1 || size > 16384) return 0;
  bool null_options = data[0] & 1;
  size_t raw_size = size - 1;
  std::unique_ptr<uint8_t[]> raw(raw_size ? new uint8_t[raw_size] : nullptr);
  if (raw_size) memcpy(raw.get(), data + 1, raw_size);

  EFI_LOADED_IMAGE_PROTOCOL *image = fw.loaded_image();
  image->LoadOptionsSize = static_cast<uint32_t>(raw_size);
  image->LoadOptions = null_options ? nullptr : raw.get();
  fakefw::reset_loader_options();

  char *line = nullptr;
  check(cmdline_fetch(image, &line) == EFI_SUCCESS, "the fetch succeeds");
  check(line != nullptr, "a line is handed out");
  auto held = fw.outstanding();
  check(held.size() == 1 && held[0].address == reinterpret_cast<uintptr_t>(line),
        "only the line stays allocated");
  size_t length = strlen(line);
  check(length <= CMDLINE_BYTE_LIMIT - 1, "the line keeps at most 2,047 bytes");
  check(length + 1 <= held[0].size, "the line fits its block");
  check(memchr(line, '\n', length) == nullptr, "only the first line is kept");
  check(valid_utf8(reinterpret_cast<const uint8_t *>(line), length), "whole UTF-8 sequences");
  if (null_options) check(length == 0, "no options give an empty line");

  boot_services()->FreePool(line);
  image->LoadOptions = nullptr;
  image->LoadOptionsSize = 0;
  fw.clear_conout();
  return 0;
}
