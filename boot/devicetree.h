// The device tree handed to the kernel, and the exit around it.
#pragma once

#include "boot/exit.h"

namespace zimg {

constexpr uint64_t DEVICE_TREE_BUFFER_SIZE = 0x200000;

EFI_STATUS dt_build_and_exit(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                             uint64_t kernel_address, const char *command_line);
void *dt_find_firmware_tree(uint64_t *size);
EFI_STATUS dt_record_memmap(MemoryMapRecord *record, void *context);

}  // namespace zimg
