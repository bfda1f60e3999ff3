// The end of the boot: the final memory map, ExitBootServices with its one retry, the virtual
// addresses of the runtime regions and the call into the kernel. Nothing here prints: after the
// first ExitBootServices call the console may no longer be used.
#include "boot/exit.h"

#include "boot/cpu.h"
#include "boot/options.h"
#include "boot/pci_quiesce.h"
#include "firmware/firmware.h"
#include "firmware/table_withdraw.h"

namespace zimg {

namespace {

constexpr uint64_t LARGE_REGION_ALIGN = 0x200000;
constexpr uint64_t REGION_ALIGN = 0x10000;
constexpr uint64_t NO_VIRTUAL_ADDRESS = ~0ull;

bool is_runtime(const EFI_MEMORY_DESCRIPTOR *d) { return (d->Attribute & EFI_MEMORY_RUNTIME) != 0; }

uint64_t round_up(uint64_t value, uint64_t align) { return (value + align - 1) & ~(align - 1); }

// The callback runs between GetMemoryMap and ExitBootServices: a plain loop, no firmware call.
void copy_bytes(void *dst, const void *src, uint64_t n) {
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  for (uint64_t i = 0; i < n; ++i) d[i] = s[i];
}

// Once ExitBootServices has failed the memory routines must stay off the firmware; when the
// exit gives up and returns, the stub is back in ordinary boot-services life.
EFI_STATUS exit_outcome(EFI_STATUS status) {
  if (status != EFI_SUCCESS) firmware_exit_started = 0;
  return status;
}

// The one retry after a stale map key: the same record, no allocation, no console.
EFI_STATUS exit_retry(EFI_HANDLE image_handle, MemoryMapRecord *record, void *context,
                      ExitCallback callback) {
  EFI_STATUS status = memmap_fill(record);
  if (status != EFI_SUCCESS) return status;
  status = callback(record, context);
  if (status != EFI_SUCCESS) return status;
  return boot_services()->ExitBootServices(image_handle, record->memory_map_key);
}

}  // namespace

EFI_STATUS handover_leave_boot_services(EFI_HANDLE image_handle, void *context,
                                        ExitCallback callback) {
  if (pci_quiesce_wanted == 1) pci_quiesce_for_exit();
  MemoryMapRecord *record = nullptr;
  EFI_STATUS status = memmap_fetch(&record, true);
  if (status != EFI_SUCCESS) return status;
  status = callback(record, context);
  if (status != EFI_SUCCESS) {
    config_table_withdraw(&TARPO_EFI_MEMORY_MAP_TABLE_GUID, record);
    return status;
  }
  firmware_exit_started = 1;
  status = boot_services()->ExitBootServices(image_handle, record->memory_map_key);
  if (status != EFI_INVALID_PARAMETER) return exit_outcome(status);
  return exit_outcome(exit_retry(image_handle, record, context, callback));
}

EFI_STATUS handover_alloc_virtual_map(void **virtual_map, uint64_t *descriptor_size,
                                      uint32_t *descriptor_version, uint64_t *capacity) {
  UINTN size = 0, key = 0;
  EFI_STATUS status =
      boot_services()->GetMemoryMap(&size, nullptr, &key, descriptor_size, descriptor_version);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  status = boot_services()->AllocatePool(EfiLoaderData, size, virtual_map);
  if (status == EFI_SUCCESS && capacity != nullptr) *capacity = size;
  return status;
}

EFI_STATUS handover_alloc_virtual_map(void **virtual_map, uint64_t *descriptor_size,
                                      uint32_t *descriptor_version) {
  return handover_alloc_virtual_map(virtual_map, descriptor_size, descriptor_version, nullptr);
}

bool handover_virtual_map_fits(const EFI_MEMORY_DESCRIPTOR *descriptors, uint64_t map_size,
                               uint64_t descriptor_size, uint64_t capacity) {
  if (descriptor_size == 0) return true;  // nothing is walked, nothing copied
  uint64_t needed = 0;
  const uint8_t *base = reinterpret_cast<const uint8_t *>(descriptors);
  for (uint64_t off = 0; off < map_size; off += descriptor_size)
    if (is_runtime(reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(base + off)))
      needed += descriptor_size;
  return needed <= capacity;
}

// Each runtime region gets its own range after the previous one, in map order; a region of at
// least 2 MiB that starts 2 MiB-aligned keeps that alignment so it can be block-mapped.
void handover_build_virtual_map(EFI_MEMORY_DESCRIPTOR *descriptors, uint64_t map_size,
                                uint64_t descriptor_size, EFI_MEMORY_DESCRIPTOR *out,
                                int32_t *count) {
  *count = 0;
  if (descriptor_size == 0) return;  // a broken map would never end
  uint64_t next = VIRTUAL_MAP_FIRST_ADDRESS;
  uint8_t *slot = reinterpret_cast<uint8_t *>(out);
  for (uint64_t off = 0; off < map_size; off += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor_at(descriptors, off);
    if (!is_runtime(d)) continue;
    d->VirtualStart = d->PhysicalStart;
    if (virtual_map_off & 1) continue;
    uint64_t offset = d->PhysicalStart % REGION_ALIGN;
    uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE + offset;
    bool large = size >= LARGE_REGION_ALIGN && d->PhysicalStart % LARGE_REGION_ALIGN == 0;
    uint64_t base = round_up(next, large ? LARGE_REGION_ALIGN : REGION_ALIGN);
    d->VirtualStart = base + offset;
    next = base + size;
    copy_bytes(slot, d, descriptor_size);
    slot += descriptor_size;
    ++*count;
  }
}

// The copies in the buffer were made at the final map's stride, which the callback wrote
// into the record; the size probe's format may differ (or be 0 where the firmware left it
// unwritten), and a firmware refuses a map whose stride it does not recognise.
void handover_install_virtual_map(ExitCallbackContext *context) {
  if (virtual_map_off & 1) return;
  MemoryMapRecord *record = context->map_record;
  if (record == nullptr) return;  // no final map, so no format to describe it with
  uint64_t entries = context->virtual_map_entries > 0 ? uint64_t(context->virtual_map_entries) : 0;
  EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
      entries * record->descriptor_size, record->descriptor_size, record->descriptor_version,
      context->virtual_map);
  if (status == EFI_SUCCESS) return;
  // Refused: tell the kernel that no runtime region has a virtual address.
  if (record->descriptor_size == 0) return;
  for (uint64_t off = 0; off < record->memory_map_size; off += record->descriptor_size) {
    EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor_at(record->map_descriptors, off);
    if (is_runtime(d)) d->VirtualStart = NO_VIRTUAL_ADDRESS;
  }
}

uint64_t kernel_entry_offset() { return 0; }

// The device tree's size is not part of the kernel's entry contract.
void kernel_jump(uint64_t image_address, void *device_tree, uint32_t device_tree_size) {
  (void)device_tree_size;
  cpu_enter_kernel(image_address + kernel_entry_offset(), reinterpret_cast<uint64_t>(device_tree),
                   0, 0, 0);
}

}  // namespace zimg
