// Host stand-in for the processor operations: records every operation in order, serves
// settable cache registers, and turns the jump into the kernel into a record the test reads.
#pragma once

#include <cstdint>
#include <vector>

namespace fakefw {

enum class CpuOp { ReadCtr, ReadClidr, DcCivac, DsbIsh, IcIalluis, Isb, EnterKernel };

struct CpuEvent {
  CpuOp op;
  uint64_t address;  // DC CIVAC: the line's address; EnterKernel: the entry
};

struct KernelEntry {
  uint64_t entry, x0, x1, x2, x3;
};

struct FakeCpu {
  uint64_t ctr_el0 = 0x8444c004;    // IDC 0, DminLine 4 (64-byte lines)
  uint64_t clidr_el1 = 0x0a200023;  // LoUIS 1, LoC 2, LoUU 1
  std::vector<CpuEvent> events;
  std::vector<uint64_t> dc_civac;    // every line address cleaned, in order
  std::vector<KernelEntry> entries;  // every cpu_enter_kernel call

  // Events other than the register reads and the line cleans, in order.
  std::vector<CpuOp> barrier_order() const;
};

// The one recorder the seam functions write to; reset() gives a fresh one with defaults.
FakeCpu &fake_cpu();
void fake_cpu_reset();

}  // namespace fakefw
