// Host stand-in for the payload view: the test chooses the bytes that the stub sees between
// zimg_payload_start and zimg_payload_end, and the kernel's code size.
#pragma once

#include <cstdint>
#include <vector>

namespace fakefw {

// The payload the stub sees: frame followed by its 4-byte trailer (taken as given, so a test
// can also hand over a damaged or truncated one). Copied; starts at an odd address on purpose,
// so that nothing may rely on alignment of the trailer.
void fake_payload_set(const std::vector<uint8_t> &frame_and_trailer);
// A zstd frame of `kernel` (no content size, with checksum) followed by the trailer `unpacked`.
std::vector<uint8_t> fake_payload_pack(const std::vector<uint8_t> &kernel, uint32_t unpacked,
                                       int level = 3);
void fake_payload_set_code_size(uint32_t code_size);

}  // namespace fakefw
