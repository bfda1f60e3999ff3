// The processor operations the stub needs: AArch64 instructions on the target, a recording
// stand-in on the host.
#pragma once

#include <stdint.h>

namespace zimg {

uint64_t cpu_read_ctr_el0();
uint64_t cpu_read_clidr_el1();
void cpu_dc_civac(uint64_t address);  // clean and invalidate one data-cache line to PoC
void cpu_dsb_ish();
void cpu_ic_ialluis();
void cpu_isb();
// Calls entry(x0, x1, x2, x3); on the target it never returns (an undefined instruction
// follows the call). The host stand-in records the arguments and returns to the test.
void cpu_enter_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3);

}  // namespace zimg
