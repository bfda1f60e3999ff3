// One whole boot, zimg_entry from its first instruction to the jump into the kernel, against
// the fake firmware: the boot path whose cost scripts/bench counts (under callgrind, collecting
// inside zimg_entry only) beside a bare decode of the same payload (decode_bench.cpp).
//
//   bench_boot PAYLOAD KERNEL
//
// PAYLOAD is the zstd frame with its 4-byte size trailer, as the image carries it; KERNEL the
// bytes it must decode to. The firmware is a plain one: enough memory, an RNG (so the
// placement is random, as on most machines), no other protocols. After the boot the driver
// proves that the boot ran to the jump and that the kernel arrived whole at the entry address.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "boot/entry.h"
#include "tests/bench/bench_files.h"
#include "tests/bench/bench_cpu.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_payload.h"
#include "tests/fakefw/fakefw.h"

namespace zimg::bench {
namespace {

// The reference image's code region, which the boot cleans from the data cache line by line.
constexpr uint32_t KERNEL_CODE_BYTES = 0x036a0000;
// Room for the kernel at any of many slots, its device tree and the stub's small allocations.
constexpr uint64_t MEMORY_PAGES = (384ull << 20) / 4096;

// The kernel's bytes at the entry the boot jumped to, compared with the expected kernel.
bool kernel_arrived(const std::vector<uint8_t> &kernel) {
  const std::vector<fakefw::KernelEntry> &entries = fakefw::fake_cpu().entries;
  if (entries.size() != 1) {
    std::fprintf(stderr, "the boot jumped %zu times, not once\n", entries.size());
    return false;
  }
  const void *at = reinterpret_cast<const void *>(entries[0].entry);
  if (std::memcmp(at, kernel.data(), kernel.size()) != 0) {
    std::fprintf(stderr, "the kernel at 0x%llx is not the one packed\n",
                 (unsigned long long)entries[0].entry);
    return false;
  }
  return true;
}

int run(const char *payload_path, const char *kernel_path) {
  std::vector<uint8_t> payload, kernel;
  if (!read_file(payload_path, &payload) || !read_file(kernel_path, &kernel)) {
    std::fprintf(stderr, "cannot read %s or %s\n", payload_path, kernel_path);
    return 1;
  }
  fakefw::FirmwareOptions options;
  options.regions = {{EfiConventionalMemory, MEMORY_PAGES}};
  fakefw::FakeFirmware fw(options);
  fw.install_rng();
  fakefw::fake_cpu_reset();
  fakefw::fake_payload_set(payload);
  fakefw::fake_payload_set_code_size(kernel.size() < KERNEL_CODE_BYTES
                                         ? uint32_t(kernel.size() & ~0xffffull)
                                         : KERNEL_CODE_BYTES);
  EFI_STATUS status = zimg_entry(fw.image_handle(), fw.system_table());
  if (!kernel_arrived(kernel)) {
    std::fprintf(stderr, "zimg_entry answered 0x%llx; console:\n%s\n",
                 (unsigned long long)status, fw.conout_text().c_str());
    return 1;
  }
  std::printf("booted a %zu-byte kernel; %zu firmware calls, %llu cache lines cleaned\n",
              kernel.size(), fw.calls().size(), (unsigned long long)bench_cpu_lines_cleaned());
  return 0;
}

}  // namespace
}  // namespace zimg::bench

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PAYLOAD KERNEL\n", argv[0]);
    return 2;
  }
  return zimg::bench::run(argv[1], argv[2]);
}
