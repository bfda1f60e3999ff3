// Making the decompressed code visible to instruction fetch, and its memory attributes.
#pragma once

#include <stdint.h>

namespace zimg {

void kernel_prepare_code(uint64_t base, uint64_t size);
void kernel_set_memory_attrs(uint64_t base, uint64_t size, uint64_t code_size);

}  // namespace zimg
