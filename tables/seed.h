// The random-seed table for the kernel.
#pragma once

#include "firmware/efi.h"

namespace zimg {

struct RandomSeedTable {
  uint32_t seed_length;
  uint8_t seed_data[];
};

EFI_STATUS seed_publish_table();

}  // namespace zimg
