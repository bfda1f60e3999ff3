// The payload as the linker takes it: a relocatable AArch64 ELF object whose one section,
// .zimg.payload, holds the payload's bytes (allocated, read-only, byte-aligned, no symbols).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zimg {

// Writes the object to `path`; the payload's bytes go to the file once, as they are.
bool payload_object_write(const std::string &path, const std::vector<uint8_t> &payload,
                          std::string *error);

}  // namespace zimg
