// The processor seam of the boot benchmark: what the last boot did, as counts.
#pragma once

#include <cstdint>

namespace zimg::bench {

struct CpuCounts {
  uint64_t dc_civac = 0;  // lines cleaned
  uint64_t barriers = 0;  // DSB, IC IALLUIS and ISB together
  uint64_t entries = 0;   // jumps into the kernel
  uint64_t entry = 0, x0 = 0;
};

CpuCounts &bench_cpu();

}  // namespace zimg::bench
