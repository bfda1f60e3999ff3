// Where the compressed kernel lies: link-time symbols on the target, a test's buffer on the host.
#pragma once

#include <stdint.h>

namespace zimg {

// The zstd frame's first byte, and the byte after the 4-byte unpacked_size trailer.
const uint8_t *zimg_payload_start();
const uint8_t *zimg_payload_end();
// KERNEL_CODE_SIZE: the length of the kernel's code region, a build constant of the image.
uint32_t kernel_code_size();

}  // namespace zimg
