// The test kernel: a freestanding program that reports, over the serial port, what the stub
// handed it. Every line it prints starts with "ZK " so the runner can pick them out of the
// firmware's and the stub's console output.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zimg::zk {

// Serial output (report.cpp).
void out_init(uint64_t uart_base);
void out_char(char c);
void out_str(const char *text);
void out_hex(uint64_t value);
void out_dec(uint64_t value);
void out_bytes_hex(const uint8_t *bytes, uint64_t length);
void out_guid(const uint8_t *guid);
void out_line_start(const char *what);
void out_line_end();

// Little- and big-endian reads that never assume alignment.
uint32_t le32(const uint8_t *p);
uint64_t le64(const uint8_t *p);
uint32_t be32(const uint8_t *p);
uint64_t be64(const uint8_t *p);
bool text_equal(const char *a, const char *b);
uint64_t fnv1a(uint64_t hash, const uint8_t *bytes, uint64_t length);
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;

// A read-only view of a flattened device tree (fdt_view.cpp).
struct FdtView {
  const uint8_t *base;
  const uint8_t *structure;
  const char *strings;
  uint32_t structure_size;
};
bool fdt_open(const uint8_t *blob, FdtView *view);
// One property found by fdt_find_property.
struct FdtProperty {
  const uint8_t *value;
  uint32_t length;
};
// The property `name` of the node at `path` ("/", "/chosen", "/psci").
bool fdt_find_property(const FdtView &view, const char *path, const char *name, FdtProperty *out);
// A walk over the structure block in tree order. No callbacks: the kernel keeps no function
// pointers in data, so the walk is an iterator the caller drives.
enum class FdtToken { NODE_BEGIN, PROPERTY, NODE_END, END };
struct FdtCursor {
  uint32_t offset = 0;
  uint32_t depth = 0;
  uint32_t path_length[33] = {};
  char path[512] = {};         // the current node's full path
  const char *name = nullptr;  // a property's name
  const uint8_t *value = nullptr;
  uint32_t length = 0;
};
FdtToken fdt_next(const FdtView &view, FdtCursor *cursor);
// The first node whose "compatible" list holds `compatible`: its first "reg" address.
bool fdt_find_reg_of_compatible(const FdtView &view, const char *compatible, uint64_t *address);

// What the kernel knows about the final memory map (from /chosen), for address translation.
struct MemoryMapView {
  const uint8_t *descriptors;
  uint64_t size;
  uint64_t descriptor_size;
};
// A physical address for an address the firmware may have moved to its virtual map.
uint64_t map_to_physical(const MemoryMapView &map, uint64_t address);

void report_tree(const FdtView &view);
bool chosen_memory_map(const FdtView &view, MemoryMapView *map);
void report_memory_map(const MemoryMapView &map, uint64_t self, uint64_t tree);
void report_tables(const FdtView &view, const MemoryMapView &map);
// The translation-table entries for the kernel's code (self), its stack, its last byte and
// the tree (pte_report.cpp).
void report_page_tables(uint64_t el, uint64_t self, uint64_t stack, uint64_t tree);

}  // namespace zimg::zk
