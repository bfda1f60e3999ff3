// A bare decode of one payload (a zstd frame followed by its 4-byte decompressed size, as the
// image carries it), the yardstick the stub's decoder and boot path are measured against.
// The same source is built against several builds of zstd (see cmake/host-bench.cmake).
//
//   bench_decode PAYLOAD [--repeat N]
//
// Decodes exactly as the stub does: one static context in memory of our own, one
// ZSTD_decompressDCtx call into a buffer of the trailer's size. Prints the decoded size and
// the median and best wall and processor time of N decodes (the first, untimed decode faults
// the pages in).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "bench_files.h"  // beside this file: the decode drivers build without the tree's include path

namespace zimg::bench {
namespace {

uint32_t trailer_of(const std::vector<uint8_t> &payload) {
  const uint8_t *t = payload.data() + payload.size() - 4;
  return uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// One decode; answers the bytes written, or -1 after printing zstd's complaint.
long long decode_once(ZSTD_DCtx *dctx, std::vector<uint8_t> *dst, const std::vector<uint8_t> &p) {
  size_t r = ZSTD_decompressDCtx(dctx, dst->data(), dst->size(), p.data(), p.size() - 4);
  if (ZSTD_isError(r)) {
    std::fprintf(stderr, "decode failed: %s\n", ZSTD_getErrorName(r));
    return -1;
  }
  return (long long)r;
}

int run(const char *path, int repeat) {
  std::vector<uint8_t> payload;
  if (!read_file(path, &payload) || payload.size() < 5) {
    std::fprintf(stderr, "%s: cannot read a payload\n", path);
    return 1;
  }
  std::vector<uint8_t> dst(trailer_of(payload));
  std::vector<uint64_t> workspace((ZSTD_estimateDCtxSize() + 7) / 8);
  ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size() * 8);
  if (!dctx) return 1;
  long long written = decode_once(dctx, &dst, payload);
  if (written < 0) return 1;
  // Wall time and the process's processor time: on a busy machine the second is the steadier,
  // as it leaves out the time the decode waited for a processor.
  std::vector<double> wall, cpu;
  for (int i = 0; i < repeat; ++i) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_ms();
    if (decode_once(dctx, &dst, payload) != written) return 1;
    cpu.push_back(cpu_ms() - cpu_start);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    wall.push_back(took.count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  auto median = [](const std::vector<double> &v) { return v.empty() ? 0 : v[v.size() / 2]; };
  auto best = [](const std::vector<double> &v) { return v.empty() ? 0 : v.front(); };
  std::printf("decoded %lld bytes; median %.2f ms, best %.2f ms over %d runs; "
              "processor time median %.2f ms, best %.2f ms\n",
              written, median(wall), best(wall), repeat, median(cpu), best(cpu));
  return 0;
}

}  // namespace
}  // namespace zimg::bench

int main(int argc, char **argv) {
  int repeat = 0;
  if (argc == 4 && std::strcmp(argv[2], "--repeat") == 0) repeat = std::atoi(argv[3]);
  if (argc != 2 && !(argc == 4 && repeat > 0)) {
    std::fprintf(stderr, "usage: %s PAYLOAD [--repeat N]\n", argv[0]);
    return 2;
  }
  return zimg::bench::run(argv[1], repeat);
}
