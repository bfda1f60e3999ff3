// What the firmware's memory attributes made of the kernel's pages: the translation-table
// entries that map its code, its stack, its image's last byte and the tree, read from the
// firmware's own tables, which are still live at entry.
#include "tests/e2e/kernel/kernel.h"

// Hidden, so the compiler takes its address PC-relatively rather than through the GOT.
extern "C" __attribute__((visibility("hidden"))) char kernel_image_end[];

namespace zimg::zk {
namespace {

constexpr uint64_t DESC_VALID = 1ull << 0;
constexpr uint64_t DESC_TABLE = 1ull << 1;  // at levels 0-2; at level 3 it marks a page
constexpr uint64_t DESC_AP_RO = 1ull << 7;  // AP[2]
constexpr uint64_t DESC_PXN = 1ull << 53;
constexpr uint64_t DESC_XN = 1ull << 54;  // UXN at EL1, XN in the EL2 regime
constexpr uint64_t TABLE_PXN = 1ull << 59;
constexpr uint64_t TABLE_XN = 1ull << 60;
constexpr uint64_t TABLE_AP_RO = 1ull << 62;  // APTable[1]
constexpr uint64_t OUTPUT_ADDRESS = 0x0000fffffffff000ull;
// A first-level table with few entries may be aligned to less than a page.
constexpr uint64_t TTBR_ADDRESS = 0x0000fffffffffffeull;

struct Regime {
  uint64_t sctlr;
  uint64_t ttbr0;
  uint64_t tcr;
  bool el2;
};

Regime current_regime(uint64_t el) {
  Regime r = {0, 0, 0, el == 2};
  if (r.el2) {
    asm volatile("mrs %0, sctlr_el2" : "=r"(r.sctlr));
    asm volatile("mrs %0, ttbr0_el2" : "=r"(r.ttbr0));
    asm volatile("mrs %0, tcr_el2" : "=r"(r.tcr));
  } else {
    asm volatile("mrs %0, sctlr_el1" : "=r"(r.sctlr));
    asm volatile("mrs %0, ttbr0_el1" : "=r"(r.ttbr0));
    asm volatile("mrs %0, tcr_el1" : "=r"(r.tcr));
  }
  return r;
}

void out_field(const char *name, uint64_t value) {
  out_str(name);
  out_hex(value);
}

void out_flag(const char *name, uint64_t value) {
  out_str(name);
  out_dec(value);
}

// Walks the 4 KiB-granule tables for one address and prints the entry that maps it, with the
// permissions that the hierarchical table bits and that entry together give the running level.
void walk(const Regime &r, uint64_t va) {
  unsigned va_bits = 64 - unsigned(r.tcr & 0x3f);
  unsigned level = va_bits > 39 ? 0 : va_bits > 30 ? 1 : 2;
  const unsigned first = level;
  uint64_t table = r.ttbr0 & TTBR_ADDRESS;
  bool read_only = false, never_execute = false;
  for (;; level++) {
    unsigned shift = 12 + 9 * (3 - level);
    unsigned bits = level == first ? va_bits - shift : 9;
    uint64_t index = (va >> shift) & ((1ull << bits) - 1);
    uint64_t desc = reinterpret_cast<const volatile uint64_t *>(table)[index];
    bool valid = (desc & DESC_VALID) && (level < 3 || (desc & DESC_TABLE));
    if (valid && level < 3 && (desc & DESC_TABLE)) {
      read_only |= (desc & TABLE_AP_RO) != 0;
      never_execute |= (desc & (r.el2 ? TABLE_XN : TABLE_PXN)) != 0;
      table = desc & OUTPUT_ADDRESS;
      continue;
    }
    out_flag(" level=", level);
    out_field(" desc=", desc);
    if (!valid) {
      out_str(" fault");
      return;
    }
    read_only |= (desc & DESC_AP_RO) != 0;
    never_execute |= (desc & (r.el2 ? DESC_XN : DESC_PXN)) != 0;
    out_flag(" ro=", read_only);
    out_flag(" xn=", never_execute);
    return;
  }
}

void report_pte(const Regime &r, const char *what, uint64_t va) {
  out_line_start("pte what=");
  out_str(what);
  out_field(" va=", va);
  walk(r, va);
  out_line_end();
}

}  // namespace

void report_page_tables(uint64_t el, uint64_t self, uint64_t stack, uint64_t tree) {
  Regime r = current_regime(el);
  out_line_start("mmu");
  out_flag(" el=", el);
  out_field(" sctlr=", r.sctlr);
  out_field(" ttbr0=", r.ttbr0);
  out_field(" tcr=", r.tcr);
  // Only the 4 KiB granule (TG0 = 0) is walked; firmware for this machine uses no other.
  bool walkable = (r.sctlr & 1) && ((r.tcr >> 14) & 3) == 0;
  if (!walkable) out_str(" unwalked");
  out_line_end();
  if (!walkable) return;
  report_pte(r, "code", self);
  report_pte(r, "stack", stack);
  report_pte(r, "last", reinterpret_cast<uint64_t>(kernel_image_end) - 1);
  report_pte(r, "tree", tree);
}

}  // namespace zimg::zk
