// The "video=efifb:" value: a comma list of items, each asking for a mode, a resolution,
// the largest mode or the mode list. Items that do not fit are skipped without a word, so a
// mistyped option never stops a boot.
#include "tables/gfx_request.h"

#include "lib/text.h"

namespace zimg {

constinit GfxRequest gfx_request = {};

namespace {

// Every form must be followed by the item's end, so "autox" or "1024x768x" match nothing.
bool at_item_end(const char *p) { return *p == ',' || *p == '\0'; }

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal digit string starting at p; NULL when p holds no digit.
const char *take_decimal(const char *p, uint64_t *value) {
  if (!is_decimal_digit(*p)) return nullptr;
  const char *end = p;
  *value = text_parse_u64(p, &end, 10);
  return end;
}

bool parse_mode(const char *item) {
  if (strncmp(item, "mode=", 5) != 0) return false;
  const char *end = item + 5;
  uint64_t mode = text_parse_u64(item + 5, &end, 0);
  if (!at_item_end(end)) return false;
  gfx_request.request_kind = GFX_REQUEST_MODE;
  gfx_request.mode_or_width = static_cast<uint32_t>(mode);
  return true;
}

// The part after the hyphen: a pixel format or a depth. NULL when it is neither.
const char *parse_format(const char *p, int32_t *format, uint64_t *depth) {
  if (strncmp(p, "rgb", 3) == 0) {
    *format = 0;
    return p + 3;
  }
  if (strncmp(p, "bgr", 3) == 0) {
    *format = 1;
    return p + 3;
  }
  return take_decimal(p, depth);
}

bool parse_resolution(const char *item) {
  uint64_t width = 0, height = 0, depth = 0;
  int32_t format = PIXEL_FORMAT_ANY;
  const char *p = take_decimal(item, &width);
  if (!p || *p != 'x') return false;
  p = take_decimal(p + 1, &height);
  if (!p) return false;
  if (*p == '-') p = parse_format(p + 1, &format, &depth);
  if (!p || !at_item_end(p)) return false;
  gfx_request.request_kind = GFX_REQUEST_RESOLUTION;
  gfx_request.mode_or_width = static_cast<uint32_t>(width);
  gfx_request.request_height = static_cast<uint32_t>(height);
  gfx_request.request_format = format;
  gfx_request.request_depth = static_cast<uint8_t>(depth);
  return true;
}

bool parse_word(const char *item, const char *word, size_t length, uint32_t kind) {
  if (strncmp(item, word, length) != 0 || !at_item_end(item + length)) return false;
  gfx_request.request_kind = kind;
  return true;
}

void parse_item(const char *item) {
  if (parse_mode(item)) return;
  if (parse_resolution(item)) return;
  if (parse_word(item, "auto", 4, GFX_REQUEST_AUTO)) return;
  parse_word(item, "list", 4, GFX_REQUEST_LIST);
}

}  // namespace

void gfx_parse_request(const char *text) {
  const char *p = text;
  while (*p != '\0') {
    parse_item(p);
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
}

}  // namespace zimg
