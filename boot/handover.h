// The hand-over sequence.
#pragma once

#include "firmware/efi.h"

namespace zimg {

// Declares the last boot step's entry point and the 16-byte record it publishes, zero-filled, as a
// firmware configuration table.
struct MemoryReservationTable {
  uint32_t field0;
  uint32_t field1;
  uint64_t field2;
};
static_assert(sizeof(MemoryReservationTable) == 16);

EFI_STATUS handover_run(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                        uint64_t kernel_address, const char *command_line);

}  // namespace zimg
