// Decompression of the payload: one zstd frame decoded in a single call, straight into the
// kernel's placed pages, with a decoder context that lives in pages of our own.
#include "boot/unpack.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "boot/kernel_prepare.h"
#include "boot/payload.h"
#include "firmware/console.h"
#include "firmware/pages.h"

namespace zimg {

uint64_t unpack_workspace = 0;
uint64_t unpack_workspace_size = 0;

namespace {

constexpr uint64_t TRAILER_SIZE = 4;

// The trailer follows the frame directly, so it may sit at any byte address.
uint32_t unpack_read_trailer() {
  const uint8_t *t = zimg_payload_end() - TRAILER_SIZE;
  return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
         static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
}

uint64_t unpack_frame_length() {
  return static_cast<uint64_t>(zimg_payload_end() - zimg_payload_start()) - TRAILER_SIZE;
}

}  // namespace

EFI_STATUS unpack_prepare(uint64_t *size) {
  unpack_workspace_size = ZSTD_estimateDCtxSize();
  uint64_t workspace = 0;
  // No ceiling of our own: the allocator caps the limit itself.
  EFI_STATUS status = pages_alloc_below(unpack_workspace_size, &workspace, ~0ull);
  if (efi_error(status)) return status;
  unpack_workspace = workspace;
  *size = unpack_read_trailer();
  return EFI_SUCCESS;
}

EFI_STATUS unpack_payload(uint64_t destination, uint64_t capacity) {
  ZSTD_DCtx *context =
      ZSTD_initStaticDCtx(reinterpret_cast<void *>(unpack_workspace), unpack_workspace_size);
  size_t result = ZSTD_decompressDCtx(context, reinterpret_cast<void *>(destination), capacity,
                                      zimg_payload_start(), unpack_frame_length());
  // The context is of no further use whatever the outcome, so it goes back first.
  pages_release(unpack_workspace_size, unpack_workspace);
  unpack_workspace = 0;
  if (ZSTD_isError(result)) {
    log_emit(SEVERITY_ERROR "ERROR: ZSTD-decompression failed with status %d\n",
             static_cast<int32_t>(ZSTD_getErrorCode(result)));
    return EFI_LOAD_ERROR;
  }
  kernel_prepare_code(destination, capacity);
  return EFI_SUCCESS;
}

}  // namespace zimg
