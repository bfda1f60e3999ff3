// Decompression of the payload.
#pragma once

#include "firmware/efi.h"

namespace zimg {

extern uint64_t unpack_workspace;       // address of the decompressor's pages, 0 at load
extern uint64_t unpack_workspace_size;  // bytes, 0 at load

EFI_STATUS unpack_prepare(uint64_t *size);
EFI_STATUS unpack_payload(uint64_t destination, uint64_t capacity);

}  // namespace zimg
