// The memory-map record and page allocation in the stub's 64 KiB unit.
#pragma once

#include "firmware/efi.h"

namespace zimg {

constexpr uint64_t ALLOCATION_GRANULE = 0x10000;
constexpr uint64_t ALLOCATION_CEILING = 0xffffffffffffull;
constexpr uint64_t MEMORY_MAP_SPARE_DESCRIPTORS = 32;
constexpr uint64_t EFI_PAGE_SIZE = 4096;

// One pool block holding a UEFI memory map; its layout is handed to the kernel.
struct MemoryMapRecord {
  uint64_t memory_map_size;
  uint64_t descriptor_size;
  uint32_t descriptor_version;
  uint32_t padding;  // never written
  uint64_t memory_map_key;
  uint64_t descriptor_capacity;
  uint8_t map_descriptors[];  // walked with descriptor_size, never sizeof(EFI_MEMORY_DESCRIPTOR)
};
static_assert(sizeof(MemoryMapRecord) == 40);

// The descriptor at byte offset `offset` of a map.
inline EFI_MEMORY_DESCRIPTOR *memmap_descriptor_at(void *descriptors, uint64_t offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<uint8_t *>(descriptors) + offset);
}

// Reads the firmware's map into a new record (EfiACPIReclaimMemory and installed as a
// configuration table when install, else EfiLoaderData scratch). *out written only on success.
EFI_STATUS memmap_fetch(MemoryMapRecord **out, bool install);
// Reads the firmware's map into the record's own room (memory_map_size set to
// descriptor_capacity first). A failed read leaves memory_map_size 0: the firmware may have
// written the size it wanted there, and a reader of an installed record must never be sent
// past its block.
EFI_STATUS memmap_fill(MemoryMapRecord *record);

// size rounded up to ALLOCATION_GRANULE, 64 KiB aligned, last byte at or below limit (capped
// at ALLOCATION_CEILING); EfiLoaderData. *out written only on success.
EFI_STATUS pages_alloc_below(uint64_t size, uint64_t *out, uint64_t limit);
EFI_STATUS pages_alloc_trimmed(uint64_t size, uint64_t *out, uint64_t max, uint64_t align,
                               EFI_MEMORY_TYPE type);
// Frees what pages_alloc_below kept for the same size; size 0 does nothing.
void pages_release(uint64_t size, uint64_t address);

// ((size - 1) | 0xffff) + 1, with 0 giving 0.
constexpr uint64_t granule_round_up(uint64_t size) { return ((size - 1) | (ALLOCATION_GRANULE - 1)) + 1; }

}  // namespace zimg
