// Placement of the kernel's pages: a seed picks one of all aligned slots of usable conventional
// memory (KASLR), and a first-fit twin for callers that want the lowest fitting place.
#include "boot/place.h"

#include "boot/options.h"
#include "firmware/firmware.h"
#include "firmware/pages.h"

namespace zimg {

namespace {

uint64_t place_round_up(uint64_t value, uint64_t align) {
  return (value + align - 1) & ~(align - 1);
}
uint64_t place_round_down(uint64_t value, uint64_t align) { return value & ~(align - 1); }

// Conventional memory that is not hot-pluggable, and not soft-reserved unless that was waived.
bool place_descriptor_usable(const EFI_MEMORY_DESCRIPTOR *d) {
  if (d->Type != EfiConventionalMemory) return false;
  if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
  if ((d->Attribute & EFI_MEMORY_SP) && place_avoid_soft_reserved()) return false;
  return true;
}

struct SlotWindow {
  uint64_t size;     // allocation size, a multiple of 64 KiB
  uint64_t align;    // at least 64 KiB, a power of two
  uint64_t lowest;   // never 0
  uint64_t highest;  // last byte that may be used
};

// The first aligned address at or above both `start` and `lowest`. In the top `align` bytes of
// the address space the rounding wraps to a low address outside the memory it was meant for:
// such a start is no start at all.
bool place_aligned_start(uint64_t start, uint64_t lowest, uint64_t align, uint64_t *aligned) {
  uint64_t from = start > lowest ? start : lowest;
  *aligned = place_round_up(from, align);
  return *aligned >= from;
}

// The descriptor's last byte. Broken maps carry descriptors of no pages (at address 0 the
// end would wrap to the top of the address space) or of more pages than fit above their start:
// such a descriptor describes no memory at all, rather than nearly all of it.
bool place_last_byte(const EFI_MEMORY_DESCRIPTOR *d, uint64_t *last) {
  if (d->NumberOfPages == 0 || d->NumberOfPages > UINT64_MAX / EFI_PAGE_SIZE) return false;
  uint64_t span = d->NumberOfPages * EFI_PAGE_SIZE - 1;
  if (d->PhysicalStart > UINT64_MAX - span) return false;
  *last = d->PhysicalStart + span;
  return true;
}

uint64_t place_count_slots(const EFI_MEMORY_DESCRIPTOR *d, const SlotWindow &w) {
  uint64_t end = 0;
  if (!place_descriptor_usable(d) || !place_last_byte(d, &end)) return 0;
  if (end > w.highest) end = w.highest;
  uint64_t first = 0;
  if (end < w.size || !place_aligned_start(d->PhysicalStart, w.lowest, w.align, &first)) return 0;
  uint64_t last = place_round_down(end - w.size + 1, w.align);
  return last >= first ? (last - first) / w.align + 1 : 0;
}

struct SlotTotals {
  uint64_t all;
  uint64_t reliable;
};

// First pass: every descriptor's count goes into its VirtualStart in the scratch copy.
SlotTotals place_tally(MemoryMapRecord *map, const SlotWindow &w) {
  SlotTotals totals = {0, 0};
  for (uint64_t off = 0; off < map->memory_map_size; off += map->descriptor_size) {
    EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor_at(map->map_descriptors, off);
    d->VirtualStart = place_count_slots(d, w);
    totals.all += d->VirtualStart;
    if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) totals.reliable += d->VirtualStart;
  }
  return totals;
}

// Second pass: the descriptor holding slot `target`, numbered across the map in its order.
bool place_pick(MemoryMapRecord *map, const SlotWindow &w, bool reliable_only, uint64_t target,
                uint64_t *address) {
  for (uint64_t off = 0; off < map->memory_map_size; off += map->descriptor_size) {
    EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor_at(map->map_descriptors, off);
    if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    uint64_t first = 0;  // a descriptor with slots always has its aligned start
    if (target < d->VirtualStart &&
        place_aligned_start(d->PhysicalStart, w.lowest, w.align, &first)) {
      *address = first + target * w.align;
      return true;
    }
    target -= d->VirtualStart;
  }
  return false;
}

// Slot (count x seed) / 2^32 of `count`: the product needs up to 96 bits, so its high half is
// taken in 128 bits rather than wrapped to a slot that no seed was meant to reach.
uint64_t place_target(uint64_t count, uint32_t seed) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(count) * seed) >> 32);
}

}  // namespace

bool place_avoid_soft_reserved() { return !soft_reserve_ignored; }

EFI_STATUS place_random_slot(uint64_t size, uint64_t alignment, uint64_t *address, uint32_t seed,
                             EFI_MEMORY_TYPE memory_type, uint64_t lowest, uint64_t highest) {
  MemoryMapRecord *map = nullptr;
  EFI_STATUS status = memmap_fetch(&map, false);
  if (efi_error(status)) return status;

  SlotWindow w;
  w.align = alignment > ALLOCATION_GRANULE ? alignment : ALLOCATION_GRANULE;
  w.lowest = lowest ? lowest : w.align;
  w.highest = highest;
  w.size = granule_round_up(size);
  status = EFI_OUT_OF_RESOURCES;
  // A zero stride would never leave the map: treat it as a map without descriptors.
  if (map->memory_map_size != 0 && map->descriptor_size != 0) {
    SlotTotals totals = place_tally(map, w);
    uint64_t count = totals.reliable ? totals.reliable : totals.all;
    uint64_t chosen = 0;
    if (place_pick(map, w, totals.reliable != 0, place_target(count, seed), &chosen)) {
      EFI_PHYSICAL_ADDRESS at = chosen;
      status =
          boot_services()->AllocatePages(AllocateAddress, memory_type, w.size / EFI_PAGE_SIZE, &at);
      if (!efi_error(status)) *address = chosen;
    }
  }
  boot_services()->FreePool(map);
  return status;
}

EFI_STATUS pages_alloc_lowest(uint64_t size, uint64_t alignment, uint64_t *address, uint64_t min) {
  MemoryMapRecord *map = nullptr;
  EFI_STATUS status = memmap_fetch(&map, false);
  if (efi_error(status)) return status;

  uint64_t rounded = granule_round_up(size);
  uint64_t pages = rounded / EFI_PAGE_SIZE;
  uint64_t align = alignment > ALLOCATION_GRANULE ? alignment : ALLOCATION_GRANULE;
  uint64_t count = map->descriptor_size ? map->memory_map_size / map->descriptor_size : 0;
  status = EFI_NOT_FOUND;
  for (uint64_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor_at(map->map_descriptors, i * map->descriptor_size);
    if (!place_descriptor_usable(d) || d->NumberOfPages < pages) continue;
    uint64_t start = 0, last = 0;
    if (!place_aligned_start(d->PhysicalStart, min, align, &start) || !place_last_byte(d, &last) ||
        start > last || last - start < rounded - 1)
      continue;
    EFI_PHYSICAL_ADDRESS at = start;
    if (!efi_error(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at))) {
      *address = start;
      status = EFI_SUCCESS;
      break;
    }
  }
  boot_services()->FreePool(map);
  return status;
}

}  // namespace zimg
