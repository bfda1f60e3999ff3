// The processor operations on AArch64: one instruction each, ordered against the compiler by
// "memory" clobbers so that no store is moved across a cache or barrier operation.
#include "boot/cpu.h"

namespace zimg {

uint64_t cpu_read_ctr_el0() {
  uint64_t value;
  asm volatile("mrs %0, ctr_el0" : "=r"(value));
  return value;
}

uint64_t cpu_read_clidr_el1() {
  uint64_t value;
  asm volatile("mrs %0, clidr_el1" : "=r"(value));
  return value;
}

void cpu_dc_civac(uint64_t address) { asm volatile("dc civac, %0" : : "r"(address) : "memory"); }
void cpu_dsb_ish() { asm volatile("dsb ish" : : : "memory"); }
void cpu_ic_ialluis() { asm volatile("ic ialluis" : : : "memory"); }
void cpu_isb() { asm volatile("isb" : : : "memory"); }

// The kernel does not return; should it ever, the undefined instruction stops us right there
// instead of running on into whatever follows.
void cpu_enter_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
  register uint64_t r0 asm("x0") = x0;
  register uint64_t r1 asm("x1") = x1;
  register uint64_t r2 asm("x2") = x2;
  register uint64_t r3 asm("x3") = x3;
  asm volatile("blr %4\n\tudf #0"
               :
               : "r"(r0), "r"(r1), "r"(r2), "r"(r3), "r"(entry)
               : "x30", "memory");
  __builtin_unreachable();
}

}  // namespace zimg
