// The graphics mode list and the key wait after it.
#pragma once

#include "firmware/efi.h"

namespace zimg {

void gfx_list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);
bool gfx_mode_print_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                         uint64_t context);
EFI_STATUS conin_wait_key(uint64_t microseconds, EFI_INPUT_KEY *key);

}  // namespace zimg
