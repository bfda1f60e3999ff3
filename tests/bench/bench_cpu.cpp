// The processor operations for the boot benchmark. Each stands for one AArch64 instruction, so
// each does about as little: a count. The test bed's recording stand-in (tests/fakefw/fake_cpu)
// keeps every cleaned line in two vectors, dozens of instructions per line, which would be
// counted as the stub's own cost of the cache clean. The registers are the test bed's
// defaults: a processor that needs the clean, with 64-byte lines.
#include "tests/bench/bench_cpu.h"

#include "boot/cpu.h"

namespace zimg::bench {

CpuCounts &bench_cpu() {
  static CpuCounts counts;
  return counts;
}

}  // namespace zimg::bench

namespace zimg {

uint64_t cpu_read_ctr_el0() { return 0x8444c004; }    // IDC 0, DminLine 4
uint64_t cpu_read_clidr_el1() { return 0x0a200023; }  // LoUIS 1, LoC 2, LoUU 1
void cpu_dc_civac(uint64_t) { ++bench::bench_cpu().dc_civac; }
void cpu_dsb_ish() { ++bench::bench_cpu().barriers; }
void cpu_ic_ialluis() { ++bench::bench_cpu().barriers; }
void cpu_isb() { ++bench::bench_cpu().barriers; }
void cpu_enter_kernel(uint64_t entry, uint64_t x0, uint64_t, uint64_t, uint64_t) {
  bench::CpuCounts &c = bench::bench_cpu();
  ++c.entries;
  c.entry = entry;
  c.x0 = x0;
}

}  // namespace zimg
