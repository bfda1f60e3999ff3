// The graphics request of the "video=efifb:" option.
#pragma once

#include <stdint.h>

namespace zimg {

constexpr uint32_t GFX_REQUEST_NONE = 0;
constexpr uint32_t GFX_REQUEST_MODE = 1;
constexpr uint32_t GFX_REQUEST_RESOLUTION = 2;
constexpr uint32_t GFX_REQUEST_AUTO = 3;
constexpr uint32_t GFX_REQUEST_LIST = 4;

constexpr int32_t PIXEL_FORMAT_ANY = -1;

struct GfxRequest {
  uint32_t request_kind;
  uint32_t mode_or_width;
  uint32_t request_height;
  int32_t request_format;
  uint8_t request_depth;
};

// The one request, written only by gfx_parse_request.
extern GfxRequest gfx_request;

// text: a "video" value after its "efifb:" prefix.
void gfx_parse_request(const char *text);

}  // namespace zimg
