// zimg inspect: check and describe an image, decode its payload whole, and unpack it as an
// outside loader would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/zimg/image_format.h"

namespace zimg {

std::string inspect_describe(const ImageFacts &facts);

// Decodes the whole frame that the ZimgHeader's compressed_offset and compressed_length name,
// of an image that image_check accepted: its checksum must hold, it must end at the trailer and
// yield exactly the trailer's size. The kernel is kept when `kernel` is not null.
bool inspect_extract(const std::vector<uint8_t> &file, std::vector<uint8_t> *kernel,
                     std::string *error);

// Where the report goes: false with *error set when it cannot be delivered.
using ReportSink = bool (*)(const std::string &report, std::string *error);

// The whole command: an exit status (exit_status.h), 0 when the image is good, its report
// delivered and its kernel extracted if asked. The extracted kernel is put in place only once
// the report is out, so a report that cannot be delivered leaves no extracted file either.
int inspect_run(const std::string &path, const std::string &extract_to, ReportSink deliver,
                std::string *error);

}  // namespace zimg
