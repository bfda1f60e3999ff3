// The host side of boot/payload.h.
#include "tests/fakefw/fake_payload.h"

#include <zstd.h>

#include <cstdlib>

#include "boot/payload.h"

namespace fakefw {

namespace {
struct PayloadState {
  // Until a test sets a payload, the view is four zero bytes: no frame and an unpacked size of 0.
  std::vector<uint8_t> storage = std::vector<uint8_t>(5, 0);  // 1 byte of skew + empty trailer
  uint32_t code_size = 0x10000;
};
PayloadState &state() {
  static PayloadState s;
  return s;
}
}  // namespace

// Refilling the storage may move it, so pointers taken earlier from zimg_payload_start or
// zimg_payload_end must be fetched again.
void fake_payload_set(const std::vector<uint8_t> &frame_and_trailer) {
  state().storage.assign(1, 0);
  state().storage.insert(state().storage.end(), frame_and_trailer.begin(), frame_and_trailer.end());
}

std::vector<uint8_t> fake_payload_pack(const std::vector<uint8_t> &kernel, uint32_t unpacked,
                                       int level) {
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  // Without a content size in the frame, only the trailer tells the reader how much to expect.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // The bound covers the worst case, so one call suffices; the 4 extra bytes keep room for the
  // trailer.
  std::vector<uint8_t> out(ZSTD_compressBound(kernel.size()) + 4);
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), kernel.data(), kernel.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) std::abort();
  out.resize(n);
  // Little-endian: 0x00012345 is appended as 45 23 01 00.
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(unpacked >> (8 * i)));
  return out;
}

void fake_payload_set_code_size(uint32_t code_size) { state().code_size = code_size; }

}  // namespace fakefw

namespace zimg {

// Skips the skew byte, so end minus start is exactly the frame plus its trailer.
const uint8_t *zimg_payload_start() { return fakefw::state().storage.data() + 1; }
const uint8_t *zimg_payload_end() {
  return fakefw::state().storage.data() + fakefw::state().storage.size();
}
uint32_t kernel_code_size() { return fakefw::state().code_size; }

}  // namespace zimg
