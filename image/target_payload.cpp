// Where the compressed kernel lies in the linked image. The marks are labels that the image's
// linker script puts around the payload and before KERNEL_CODE_SIZE; hidden visibility makes
// the compiler reach them PC-relatively, so they hold wherever the firmware loads us.
#include "boot/payload.h"

extern "C" {
__attribute__((visibility("hidden"))) extern const uint8_t zimg_payload_begin_mark[];
__attribute__((visibility("hidden"))) extern const uint8_t zimg_payload_end_mark[];
__attribute__((visibility("hidden"))) extern const uint32_t zimg_code_size_mark[];
}

namespace zimg {

const uint8_t *zimg_payload_start() { return zimg_payload_begin_mark; }
const uint8_t *zimg_payload_end() { return zimg_payload_end_mark; }
uint32_t kernel_code_size() { return zimg_code_size_mark[0]; }

}  // namespace zimg
