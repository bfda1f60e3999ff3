// Whether the runtime services may get virtual addresses on this processor.
#pragma once

#include "firmware/efi.h"

namespace zimg {

EFI_STATUS platform_decide_virtual_map();
const EFI_SMBIOS_TABLE_HEADER *smbios_first_of_type(uint8_t type);
const char *smbios_pick_string(const EFI_SMBIOS_TABLE_HEADER *record, const uint8_t *number);

}  // namespace zimg
