// zimg pack: compress a kernel into one zstd frame and link the stub around it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/zimg/image_format.h"

namespace zimg {

struct PackOptions {
  std::string kernel;
  std::string output;
  std::string stub_dir;
  uint32_t code_size = DEFAULT_KERNEL_CODE_SIZE;
  bool code_size_given = false;
  int level = 19;
};

// One zstd frame of `kernel` without a content size, with a content checksum, then the
// 4-byte little-endian size: the payload as the stub reads it.
bool pack_payload(const std::vector<uint8_t> &kernel, int level, std::vector<uint8_t> *out,
                  std::string *error);

// The whole command: an exit status (exit_status.h); on failure *error is one line, and
// nothing is left behind: OUT is as it was, and no temporary file remains.
int pack_run(const PackOptions &options, std::string *error);

}  // namespace zimg
