// The processor operations for the boot benchmark. Each stands for one AArch64 instruction; the
// test bed's recorder (tests/fakefw/fake_cpu.cpp) keeps every cleaned data-cache line in two
// vectors, dozens of instructions per line, which the benchmark would count as the stub's own
// cost of the cache clean. Here a line costs a count. Everything else is as the recorder has
// it (registers from FakeCpu, the few other operations and the jump recorded), and the whole
// of fake_cpu.h is served, so the benchmark links whatever else of the test bed uses it.
#include "tests/bench/bench_cpu.h"

#include "boot/cpu.h"
#include "tests/fakefw/fake_cpu.h"

namespace {

fakefw::FakeCpu &recorder() {
  static fakefw::FakeCpu cpu;
  return cpu;
}
uint64_t lines_cleaned = 0;
void record(fakefw::CpuOp op, uint64_t address = 0) { recorder().events.push_back({op, address}); }

}  // namespace

namespace zimg::bench {
uint64_t bench_cpu_lines_cleaned() { return lines_cleaned; }
}  // namespace zimg::bench

namespace fakefw {

FakeCpu &fake_cpu() { return recorder(); }
void fake_cpu_reset() {
  recorder() = FakeCpu{};
  lines_cleaned = 0;
}

std::vector<CpuOp> FakeCpu::barrier_order() const {
  std::vector<CpuOp> order;
  for (const CpuEvent &e : events)
    if (e.op != CpuOp::ReadCtr && e.op != CpuOp::ReadClidr && e.op != CpuOp::DcCivac)
      order.push_back(e.op);
  return order;
}

}  // namespace fakefw

namespace zimg {

using fakefw::CpuOp;

uint64_t cpu_read_ctr_el0() {
  record(CpuOp::ReadCtr);
  return recorder().ctr_el0;
}
uint64_t cpu_read_clidr_el1() {
  record(CpuOp::ReadClidr);
  return recorder().clidr_el1;
}
void cpu_dc_civac(uint64_t) { ++lines_cleaned; }
void cpu_dsb_ish() { record(CpuOp::DsbIsh); }
void cpu_ic_ialluis() { record(CpuOp::IcIalluis); }
void cpu_isb() { record(CpuOp::Isb); }
void cpu_enter_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
  record(CpuOp::EnterKernel, entry);
  recorder().entries.push_back({entry, x0, x1, x2, x3});
}

}  // namespace zimg
