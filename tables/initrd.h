// The initial RAM disk and its table.
#pragma once

#include "firmware/efi.h"

namespace zimg {

struct InitrdLocationTable {
  uint64_t load_address;
  uint64_t load_length;
};
static_assert(sizeof(InitrdLocationTable) == 16);

// The vendor media device path on which a LoadFile2 provider offers the initrd.
extern const uint8_t INITRD_MEDIA_PATH[24];

EFI_STATUS initrd_load_and_publish(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit,
                                   uint64_t hard_limit, InitrdLocationTable **out);

}  // namespace zimg
