// The final memory map that /chosen points at: where the kernel and its tree lie in it, every
// descriptor (the runtime ones with their virtual addresses), and translation of moved
// firmware pointers.
#include "tests/e2e/kernel/kernel.h"

namespace zimg::zk {
namespace {

constexpr uint64_t PAGE_SIZE = 4096;
constexpr uint64_t MEMORY_RUNTIME = 1ull << 63;

struct Descriptor {
  uint32_t type;
  uint64_t physical;
  uint64_t virtual_start;
  uint64_t pages;
  uint64_t attribute;
};

Descriptor descriptor_at(const MemoryMapView &map, uint64_t offset) {
  const uint8_t *d = map.descriptors + offset;
  // The type fills the first 4 bytes and the next 4 are skipped, since the 64-bit fields start at
  // 8. The last read ends at byte 40, so a descriptor must be at least that long.
  return {le32(d), le64(d + 8), le64(d + 16), le64(d + 24), le64(d + 32)};
}

void report_descriptor(const char *what, const Descriptor &d) {
  out_line_start(what);
  out_str(" type=");
  out_dec(d.type);
  out_str(" phys=");
  out_hex(d.physical);
  out_str(" virt=");
  out_hex(d.virtual_start);
  out_str(" pages=");
  out_dec(d.pages);
  out_str(" attr=");
  out_hex(d.attribute);
  out_line_end();
}

void report_region_of(const MemoryMapView &map, const char *what, uint64_t address) {
  // Steps by the size the map states, which may exceed the 40 bytes read here. A trailing fragment
  // is left out: 100 bytes at 48 each give offsets 0 and 48.
  for (uint64_t at = 0; at + map.descriptor_size <= map.size; at += map.descriptor_size) {
    Descriptor d = descriptor_at(map, at);
    // Subtracting after the lower-bound test avoids forming the region's end address, which could
    // wrap at the top of the address space.
    if (address >= d.physical && address - d.physical < d.pages * PAGE_SIZE) {
      report_descriptor(what, d);
      return;
    }
  }
  out_line_start(what);
  out_str(" none");
  out_line_end();
}

uint32_t chosen_u32(const FdtView &view, const char *name, bool *ok) {
  FdtProperty p;
  // ok is only ever cleared here, never set, so the caller can chain lookups and test the result
  // once.
  if (!fdt_find_property(view, "/chosen", name, &p) || p.length != 4) return *ok = false, 0;
  return be32(p.value);
}

}  // namespace

bool chosen_memory_map(const FdtView &view, MemoryMapView *map) {
  FdtProperty start;
  bool ok =
      fdt_find_property(view, "/chosen", "tarpo,uefi-mmap-start", &start) && start.length == 8;
  uint32_t size = chosen_u32(view, "tarpo,uefi-mmap-size", &ok);
  uint32_t descriptor_size = chosen_u32(view, "tarpo,uefi-mmap-desc-size", &ok);
  // ok comes first because start.value is usable only if the property was found. The minimum of 40
  // also rules out a zero descriptor_size, which would stall the walks and break the division in
  // report_memory_map.
  if (!ok || be64(start.value) == ~0ull || descriptor_size < 40 || size == ~0u) return false;
  map->descriptors = reinterpret_cast<const uint8_t *>(be64(start.value));
  map->size = size;
  map->descriptor_size = descriptor_size;
  return true;
}

uint64_t map_to_physical(const MemoryMapView &map, uint64_t address) {
  // The null test stops an empty map at once; with a step of 0 the size test alone would hold for
  // ever.
  for (uint64_t at = 0; map.descriptors && at + map.descriptor_size <= map.size;
       at += map.descriptor_size) {
    Descriptor d = descriptor_at(map, at);
    if (!(d.attribute & MEMORY_RUNTIME) || d.virtual_start == d.physical) continue;
    // With virtual_start 0x20000000, physical 0x40000000 and 2 pages, address 0x20001010 becomes
    // 0x40001010, while 0x20002000 is already past the region.
    if (address >= d.virtual_start && address - d.virtual_start < d.pages * PAGE_SIZE)
      return d.physical + (address - d.virtual_start);
  }
  return address;
}

void report_memory_map(const MemoryMapView &map, uint64_t self, uint64_t tree) {
  out_line_start("mmap start=");
  out_hex(reinterpret_cast<uint64_t>(map.descriptors));
  out_str(" size=");
  out_dec(map.size);
  out_str(" descsize=");
  out_dec(map.descriptor_size);
  out_str(" entries=");
  out_dec(map.size / map.descriptor_size);
  out_line_end();
  report_region_of(map, "region self", self);
  report_region_of(map, "region tree", tree);
  for (uint64_t at = 0; at + map.descriptor_size <= map.size; at += map.descriptor_size) {
    Descriptor d = descriptor_at(map, at);
    report_descriptor("desc", d);
  }
}

}  // namespace zimg::zk
