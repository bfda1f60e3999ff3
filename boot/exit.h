// Leaving boot services, the runtime virtual map and the jump into the kernel.
#pragma once

#include "firmware/efi.h"
#include "firmware/pages.h"

namespace zimg {

constexpr uint64_t VIRTUAL_MAP_FIRST_ADDRESS = 0x20000000;

using ExitCallback = EFI_STATUS (*)(MemoryMapRecord *record, void *context);

struct ExitCallbackContext {
  MemoryMapRecord *map_record;
  EFI_MEMORY_DESCRIPTOR *virtual_map;
  int32_t virtual_map_entries;
  void *device_tree;
};

EFI_STATUS handover_leave_boot_services(EFI_HANDLE image_handle, void *context,
                                        ExitCallback callback);
EFI_STATUS handover_alloc_virtual_map(void **virtual_map, uint64_t *descriptor_size,
                                      uint32_t *descriptor_version);
void handover_build_virtual_map(EFI_MEMORY_DESCRIPTOR *descriptors, uint64_t map_size,
                                uint64_t descriptor_size, EFI_MEMORY_DESCRIPTOR *out,
                                int32_t *count);
uint64_t kernel_entry_offset();
void kernel_jump(uint64_t image_address, void *device_tree, uint32_t device_tree_size);

}  // namespace zimg
