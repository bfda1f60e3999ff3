// The boot benchmark's processor seam (bench_cpu.cpp) also serves tests/fakefw/fake_cpu.h, so
// it replaces the test bed's recorder whole; this adds what it counts instead of recording.
#pragma once

#include <cstdint>

namespace zimg::bench {

uint64_t bench_cpu_lines_cleaned();  // DC CIVAC operations since the last fake_cpu_reset()

}  // namespace zimg::bench
