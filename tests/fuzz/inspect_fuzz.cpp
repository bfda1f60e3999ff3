// The inspector over arbitrary files: it must answer every input with a verdict, never read
// outside the file, and describe only payloads that lie inside it; what it accepts must unpack
// or be refused cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/zimg/image_format.h"
#include "tools/zimg/inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zimg::ImageFacts facts;
  std::string error;
  if (!zimg::image_check(data, size, &facts, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (uint64_t(facts.payload_offset) + facts.payload_length + 4 > size) __builtin_trap();
  std::vector<uint8_t> file(data, data + size), kernel;
  if (!zimg::inspect_extract(file, &kernel, &error) && error.empty()) __builtin_trap();
  return 0;
}
