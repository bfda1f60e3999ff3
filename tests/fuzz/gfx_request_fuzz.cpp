// The graphics request parser on arbitrary text. Checked: no read past the NUL (the text is
// an exactly-sized heap block), the request is one the display code knows, and two calls
// split at a comma leave the same request as one call over the whole text.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tables/gfx_request.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace zimg;
using fuzz::check;
using fuzz::exact_copy;

bool same(const GfxRequest &a, const GfxRequest &b) {
  return a.request_kind == b.request_kind && a.mode_or_width == b.mode_or_width &&
         a.request_height == b.request_height && a.request_format == b.request_format &&
         a.request_depth == b.request_depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  size_t length = strnlen(bytes, size);
  std::unique_ptr<char[]> text = exact_copy(bytes, length);

  gfx_request = {};
  gfx_parse_request(text.get());
  GfxRequest whole = gfx_request;
  check(whole.request_kind <= GFX_REQUEST_LIST, "a known request kind");
  if (whole.request_kind == GFX_REQUEST_RESOLUTION)
    check(whole.request_format >= PIXEL_FORMAT_ANY && whole.request_format <= 1,
          "a resolution's format is any, rgb or bgr");

  const char *comma = static_cast<const char *>(memchr(text.get(), ',', length));
  if (comma) {
    size_t head = static_cast<size_t>(comma - text.get());
    std::unique_ptr<char[]> first = exact_copy(text.get(), head);
    std::unique_ptr<char[]> second = exact_copy(comma + 1, length - head - 1);
    gfx_request = {};
    gfx_parse_request(first.get());
    gfx_parse_request(second.get());
    check(same(gfx_request, whole), "split at a comma, the two calls act as one list");
  }
  gfx_request = {};
  return 0;
}
