// A stand-in for the stub, just enough to link a real image around a payload without the rest
// of the boot code: an entry point that reaches the payload marks and the code size, and both
// initialised and zero-initialised data, so that .data has contents and a tail in memory.
#include "boot/payload.h"

namespace {
int calls = 1;
int seen[200];
}  // namespace

extern "C" unsigned long long zimg_entry(void *, void *) {
  seen[calls % 200] += calls++;
  return zimg::zimg_payload_start()[0] + zimg::kernel_code_size() +
         static_cast<unsigned long long>(zimg::zimg_payload_end() - zimg::zimg_payload_start());
}
