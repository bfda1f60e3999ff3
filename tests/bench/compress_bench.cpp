// The yardstick of zimg pack's time: one compression of a kernel with the zstd library, the
// frame the packer writes (the level's own window for this size, a content checksum, no content
// size), from memory to memory.
//
//   bench_compress KERNEL --level N
//
// Prints the kernel's and the frame's sizes and the wall and processor time of the compression
// call alone (reading the file is left out, as it is the packer's cost, not zstd's).
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "bench_files.h"

namespace zimg::bench {
namespace {

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

int run(const char *path, int level) {
  std::vector<uint8_t> kernel;
  if (!read_file(path, &kernel)) {
    std::fprintf(stderr, "%s: cannot read the kernel\n", path);
    return 1;
  }
  std::vector<uint8_t> frame(ZSTD_compressBound(kernel.size()));
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  if (!cctx || ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)))
    return 1;
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpu_ms();
  size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), kernel.data(), kernel.size());
  double cpu = cpu_ms() - cpu_start;
  std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) {
    std::fprintf(stderr, "compression failed: %s\n", ZSTD_getErrorName(n));
    return 1;
  }
  std::printf("compressed %zu bytes to %zu at level %d; wall %.2f ms, processor %.2f ms\n",
              kernel.size(), n, level, wall.count(), cpu);
  return 0;
}

}  // namespace
}  // namespace zimg::bench

int main(int argc, char **argv) {
  int level = argc == 4 && std::strcmp(argv[2], "--level") == 0 ? std::atoi(argv[3]) : 0;
  if (level < 1 || level > 22) {
    std::fprintf(stderr, "usage: %s KERNEL --level N (1 to 22)\n", argv[0]);
    return 2;
  }
  return zimg::bench::run(argv[1], level);
}
