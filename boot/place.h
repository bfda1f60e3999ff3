// Randomised placement of the kernel's pages.
#pragma once

#include "firmware/efi.h"

namespace zimg {

EFI_STATUS place_random_slot(uint64_t size, uint64_t alignment, uint64_t *address, uint32_t seed,
                             EFI_MEMORY_TYPE memory_type, uint64_t lowest, uint64_t highest);
EFI_STATUS pages_alloc_lowest(uint64_t size, uint64_t alignment, uint64_t *address, uint64_t min);
bool place_avoid_soft_reserved();

}  // namespace zimg
