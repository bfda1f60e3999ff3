// File input shared by the benchmark drivers.
#pragma once

#include <cstdint>
#include <fstream>
#include <vector>

namespace zimg::bench {

// The whole file into *out; false when it cannot be read.
inline bool read_file(const char *path, std::vector<uint8_t> *out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  out->resize(size_t(in.tellg()));
  in.seekg(0);
  return bool(in.read(reinterpret_cast<char *>(out->data()), std::streamsize(out->size())));
}

}  // namespace zimg::bench
