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
  // Bytes the virtual_map buffer holds: the callback refuses a map whose runtime descriptors
  // would not fit, rather than copy past the buffer.
  uint64_t virtual_map_capacity;
};

EFI_STATUS handover_leave_boot_services(EFI_HANDLE image_handle, void *context,
                                        ExitCallback callback);
EFI_STATUS handover_alloc_virtual_map(void **virtual_map, uint64_t *descriptor_size,
                                      uint32_t *descriptor_version);
// The same, also reporting the buffer's byte size (only written on success).
EFI_STATUS handover_alloc_virtual_map(void **virtual_map, uint64_t *descriptor_size,
                                      uint32_t *descriptor_version, uint64_t *capacity);
void handover_build_virtual_map(EFI_MEMORY_DESCRIPTOR *descriptors, uint64_t map_size,
                                uint64_t descriptor_size, EFI_MEMORY_DESCRIPTOR *out,
                                int32_t *count);
// Whether the runtime descriptors of a map, copied at descriptor_size each, fit in capacity.
bool handover_virtual_map_fits(const EFI_MEMORY_DESCRIPTOR *descriptors, uint64_t map_size,
                               uint64_t descriptor_size, uint64_t capacity);
// After the exit: SetVirtualAddressMap with the built map, in the descriptor size and version
// of the final map in context->map_record (unless the virtual map is off); when the firmware
// refuses it, the final map's runtime descriptors get VirtualStart all ones.
void handover_install_virtual_map(ExitCallbackContext *context);
uint64_t kernel_entry_offset();
void kernel_jump(uint64_t image_address, void *device_tree, uint32_t device_tree_size);

}  // namespace zimg
