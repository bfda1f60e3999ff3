// The memory-map record and page allocation in 64 KiB units.
#include "firmware/pages.h"

#include "firmware/firmware.h"
#include "firmware/table_withdraw.h"

namespace zimg {

static constexpr uint64_t RECORD_HEADER_SIZE = sizeof(MemoryMapRecord);

EFI_STATUS memmap_fetch(MemoryMapRecord **out, bool install) {
  UINTN probe_size = 0, probe_key = 0, probe_descriptor_size = 0;
  uint32_t probe_version = 0;
  EFI_STATUS status = boot_services()->GetMemoryMap(&probe_size, nullptr, &probe_key,
                                                    &probe_descriptor_size, &probe_version);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

  // Room for the descriptors that our own allocation and table installation may add. A size
  // whose record would not fit in 64 bits would wrap to a small block that the fill overruns.
  uint64_t limit = ~uint64_t{0} - RECORD_HEADER_SIZE;
  if (probe_descriptor_size > limit / MEMORY_MAP_SPARE_DESCRIPTORS ||
      probe_size > limit - MEMORY_MAP_SPARE_DESCRIPTORS * probe_descriptor_size)
    return EFI_OUT_OF_RESOURCES;
  uint64_t capacity = probe_size + MEMORY_MAP_SPARE_DESCRIPTORS * probe_descriptor_size;
  MemoryMapRecord *record = nullptr;
  status = boot_services()->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                                         RECORD_HEADER_SIZE + capacity,
                                         reinterpret_cast<void **>(&record));
  if (status != EFI_SUCCESS) return status;

  // Installed before the fill, so the map read into the record already shows the table.
  if (install) {
    status = boot_services()->InstallConfigurationTable(&TARPO_EFI_MEMORY_MAP_TABLE_GUID, record);
    if (status != EFI_SUCCESS) {
      boot_services()->FreePool(record);
      return status;
    }
  }

  record->descriptor_capacity = capacity;
  status = memmap_fill(record);
  if (status != EFI_SUCCESS) {
    if (!install)  // a scratch record was never published
      boot_services()->FreePool(record);
    else
      config_table_withdraw(&TARPO_EFI_MEMORY_MAP_TABLE_GUID, record);
    return status;
  }
  *out = record;
  return EFI_SUCCESS;
}

EFI_STATUS memmap_fill(MemoryMapRecord *record) {
  record->memory_map_size = record->descriptor_capacity;
  EFI_STATUS status = boot_services()->GetMemoryMap(
      &record->memory_map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->map_descriptors),
      &record->memory_map_key, &record->descriptor_size, &record->descriptor_version);
  if (status != EFI_SUCCESS) record->memory_map_size = 0;
  return status;
}

EFI_STATUS pages_alloc_below(uint64_t size, uint64_t *out, uint64_t limit) {
  uint64_t max = limit < ALLOCATION_CEILING ? limit : ALLOCATION_CEILING;
  return pages_alloc_trimmed(size, out, max, ALLOCATION_GRANULE, EfiLoaderData);
}

// Over-allocates by one alignment unit less a page, so an aligned block of the rounded size
// lies inside whatever run the firmware picks, then gives the surplus back on both sides.
EFI_STATUS pages_alloc_trimmed(uint64_t size, uint64_t *out, uint64_t max, uint64_t align,
                               EFI_MEMORY_TYPE type) {
  uint64_t a = align > ALLOCATION_GRANULE ? align : ALLOCATION_GRANULE;
  uint64_t rounded = granule_round_up(size);
  uint64_t m = max < ALLOCATION_CEILING ? max : ALLOCATION_CEILING;
  // No whole unit fits at or below max: the limit below would wrap to "anywhere". And a size
  // within 64 KiB of 2^64 rounds to 0, which would hand out an empty block for a huge request.
  if (((m + 1) & ~(a - 1)) == 0 || (size != 0 && rounded == 0)) return EFI_OUT_OF_RESOURCES;
  uint64_t limit = ((m + 1) & ~(a - 1)) - 1;
  uint64_t slack = a / EFI_PAGE_SIZE - 1;

  EFI_PHYSICAL_ADDRESS base = limit;
  EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, type,
                                                     rounded / EFI_PAGE_SIZE + slack, &base);
  if (status != EFI_SUCCESS) return status;

  uint64_t aligned = (base + a - 1) & ~(a - 1);
  *out = aligned;
  uint64_t head = (base & (a - 1)) / EFI_PAGE_SIZE;
  // A failed give-back only keeps surplus pages allocated; the block itself is sound.
  if (head == 0) {
    boot_services()->FreePages(aligned + rounded, slack);
  } else {
    boot_services()->FreePages(base, a / EFI_PAGE_SIZE - head);
    if (head - 1 > 0) boot_services()->FreePages(aligned + rounded, head - 1);
  }
  return EFI_SUCCESS;
}

void pages_release(uint64_t size, uint64_t address) {
  if (size == 0) return;
  boot_services()->FreePages(address, granule_round_up(size) / EFI_PAGE_SIZE);
}

}  // namespace zimg
