// The host side of boot/cpu.h.
#include "tests/fakefw/fake_cpu.h"

#include "boot/cpu.h"

namespace fakefw {

namespace {
// Built on first use and shared by the seam functions and fake_cpu(), so what one test records
// stays until fake_cpu_reset() runs.
FakeCpu &recorder() {
  static FakeCpu cpu;
  return cpu;
}
void record(CpuOp op, uint64_t address = 0) { recorder().events.push_back({op, address}); }
}  // namespace

FakeCpu &fake_cpu() { return recorder(); }
// Assigns in place, so a reference obtained from fake_cpu() earlier stays valid and sees the
// emptied vectors and default registers.
void fake_cpu_reset() { recorder() = FakeCpu{}; }

std::vector<CpuOp> FakeCpu::barrier_order() const {
  std::vector<CpuOp> order;
  // DcCivac, DsbIsh, IcIalluis, DsbIsh, Isb comes out as DsbIsh, IcIalluis, DsbIsh, Isb, however
  // many lines were cleaned.
  for (const CpuEvent &e : events)
    if (e.op != CpuOp::ReadCtr && e.op != CpuOp::ReadClidr && e.op != CpuOp::DcCivac)
      order.push_back(e.op);
  return order;
}

}  // namespace fakefw

namespace zimg {

using fakefw::CpuOp;

uint64_t cpu_read_ctr_el0() {
  fakefw::record(CpuOp::ReadCtr);
  return fakefw::recorder().ctr_el0;
}
uint64_t cpu_read_clidr_el1() {
  fakefw::record(CpuOp::ReadClidr);
  return fakefw::recorder().clidr_el1;
}
void cpu_dc_civac(uint64_t address) {
  fakefw::record(CpuOp::DcCivac, address);
  fakefw::recorder().dc_civac.push_back(address);
}
void cpu_dsb_ish() { fakefw::record(CpuOp::DsbIsh); }
void cpu_ic_ialluis() { fakefw::record(CpuOp::IcIalluis); }
void cpu_isb() { fakefw::record(CpuOp::Isb); }
// Returns to its caller, so on the host the code after the jump does run.
void cpu_enter_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
  fakefw::record(CpuOp::EnterKernel, entry);
  fakefw::recorder().entries.push_back({entry, x0, x1, x2, x3});
}

}  // namespace zimg
