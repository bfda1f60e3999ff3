// zimg inspect: check and describe an image, and unpack its payload as an outside loader would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/zimg/image_format.h"

namespace zimg {

std::string inspect_describe(const ImageFacts &facts);

// Decodes the frame that the ZimgHeader's compressed_offset and compressed_length name; the
// result must have the trailer's size.
bool inspect_extract(const std::vector<uint8_t> &file, std::vector<uint8_t> *kernel,
                     std::string *error);

// The whole command: an exit status (exit_status.h), 0 when the image is good (and extracted
// if asked).
int inspect_run(const std::string &path, const std::string &extract_to, std::string *report,
                std::string *error);

}  // namespace zimg
