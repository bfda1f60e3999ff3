// The "video=efifb:" grammar: what each item writes, what makes an item invalid (nothing is
// written then), and how the items of one text and of successive calls combine.
#include "tables/gfx_request.h"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/fakefw/fake_options.h"

namespace zimg {
// Compares all five fields, since the tests also check what an item must leave alone; a field
// missing here could change unnoticed. It lives in zimg so that argument-dependent lookup finds it
// from EXPECT_EQ.
bool operator==(const GfxRequest &a, const GfxRequest &b) {
  return a.request_kind == b.request_kind && a.mode_or_width == b.mode_or_width &&
         a.request_height == b.request_height && a.request_format == b.request_format &&
         a.request_depth == b.request_depth;
}
// The depth is an 8-bit value that a stream would write as a character, so it is converted to int.
std::ostream &operator<<(std::ostream &os, const GfxRequest &r) {
  return os << "{kind " << r.request_kind << ", " << r.mode_or_width << "x" << r.request_height
            << ", format " << r.request_format << ", depth " << int(r.request_depth) << "}";
}
}  // namespace zimg

namespace {

using namespace zimg;

// A state no item can produce, so every field an item leaves alone is visible.
constexpr GfxRequest BEFORE = {77, 111, 222, 5, 9};

// For items that write only the kind: 111, 222, 5 and 9 stay from BEFORE.
GfxRequest with_kind(uint32_t kind) {
  GfxRequest r = BEFORE;
  r.request_kind = kind;
  return r;
}
// For mode=7 this gives 7 in the field shared with the width, while height 222, format 5 and depth
// 9 stay from BEFORE.
GfxRequest mode(uint32_t number) {
  GfxRequest r = with_kind(GFX_REQUEST_MODE);
  r.mode_or_width = number;
  return r;
}
// Takes nothing from BEFORE: a resolution item writes all five fields, so one without a suffix
// resets the format to PIXEL_FORMAT_ANY and the depth to 0.
GfxRequest resolution(uint32_t w, uint32_t h, int32_t format, uint8_t depth) {
  return {GFX_REQUEST_RESOLUTION, w, h, format, depth};
}

struct Case {
  const char *text;
  GfxRequest expected;
};

class GfxRequestTest : public ::testing::Test {
 protected:
  fakefw::LoaderOptionsGuard guard;
};

// Each case starts from BEFORE, so a field an item must not touch shows if it was touched.
template <size_t N> void check_cases(const Case (&cases)[N]) {
  for (const Case &c : cases) {
    gfx_request = BEFORE;
    gfx_parse_request(c.text);
    EXPECT_EQ(gfx_request, c.expected) << '"' << c.text << '"';
  }
}

// Numbers keep only their low bits: 4294967303 is 2^32 + 7 and gives mode 7, 4294968320 is 2^32 +
// 1024, and depth 288 is 256 + 32. A leading 0 means octal, so 010 is 8, and an empty number after
// mode= counts as 0.
TEST_F(GfxRequestTest, ValidItemsWriteOnlyTheirOwnFields) {
  const Case cases[] = {
      {"mode=", mode(0)},
      {"mode=,", mode(0)},
      {"mode=7", mode(7)},
      {"mode=0x1f", mode(31)},
      {"mode=0X1f", mode(31)},
      {"mode=010", mode(8)},
      {"mode=4294967303", mode(7)},  // the low 32 bits
      {"1024x768", resolution(1024, 768, PIXEL_FORMAT_ANY, 0)},
      {"1024x768-rgb", resolution(1024, 768, 0, 0)},
      {"1024x768-bgr", resolution(1024, 768, 1, 0)},
      {"1024x768-32", resolution(1024, 768, PIXEL_FORMAT_ANY, 32)},
      {"1024x768-288", resolution(1024, 768, PIXEL_FORMAT_ANY, 32)},  // depth keeps 8 bits
      {"1024x768-256", resolution(1024, 768, PIXEL_FORMAT_ANY, 0)},
      {"4294968320x4294967297", resolution(1024, 1, PIXEL_FORMAT_ANY, 0)},
      {"0x0", resolution(0, 0, PIXEL_FORMAT_ANY, 0)},
      {"auto", with_kind(GFX_REQUEST_AUTO)},
      {"list", with_kind(GFX_REQUEST_LIST)},
      {"auto,", with_kind(GFX_REQUEST_AUTO)},
  };
  check_cases(cases);
}

// 08 fails because 8 is no octal digit, and 0x because no digit follows the prefix. Keywords are
// case-sensitive and must match the whole item, and blanks are not skipped.
TEST_F(GfxRequestTest, InvalidItemsWriteNothing) {
  const Case cases[] = {
      {"", BEFORE},           {",", BEFORE},         {",,", BEFORE},
      {"mode=0x", BEFORE},    {"mode=08", BEFORE},   {"mode=7x", BEFORE},
      {"mode", BEFORE},       {"Mode=1", BEFORE},    {"mode =1", BEFORE},
      {"1024x768-", BEFORE},  {"1024x", BEFORE},     {"x768", BEFORE},
      {"1024X768", BEFORE},   {"1024x768x", BEFORE}, {"1024x768-16bpp", BEFORE},
      {"800x600-rgb565", BEFORE}, {"1024x768-RGB", BEFORE}, {" 1024x768", BEFORE},
      {"1024x768 ", BEFORE},  {"1024x-768", BEFORE}, {"1024x768--32", BEFORE},
      {"+1024x768", BEFORE},  {"autox", BEFORE},     {"Auto", BEFORE},
      {"listing", BEFORE},    {"lis", BEFORE},       {"au", BEFORE},
  };
  check_cases(cases);
}

// The list item writes only the kind, so 1024x768 and rgb stay behind it. mode=3 replaces the
// width 800, as both share one field, while height 600 and depth 16 remain.
TEST_F(GfxRequestTest, LastValidItemDecidesAndEarlierFieldsStay) {
  GfxRequest rgb_then_list = resolution(1024, 768, 0, 0);
  rgb_then_list.request_kind = GFX_REQUEST_LIST;
  GfxRequest res_then_mode = resolution(800, 600, PIXEL_FORMAT_ANY, 16);
  res_then_mode.request_kind = GFX_REQUEST_MODE;
  res_then_mode.mode_or_width = 3;
  const Case cases[] = {
      {"list,1024x768", resolution(1024, 768, PIXEL_FORMAT_ANY, 0)},
      {"1024x768-rgb,list", rgb_then_list},
      {"800x600-16,mode=3", res_then_mode},
      {"foo,auto", with_kind(GFX_REQUEST_AUTO)},
      {"auto,foo", with_kind(GFX_REQUEST_AUTO)},
      {",,list,,", with_kind(GFX_REQUEST_LIST)},
      {"auto,1024x768-,mode=08", with_kind(GFX_REQUEST_AUTO)},
      {"mode=1,mode=2", mode(2)},
  };
  check_cases(cases);
}

// The first call writes all five fields, so the starting state does not matter; auto then changes
// the kind alone.
TEST_F(GfxRequestTest, LaterCallContinuesFromTheStateLeftBefore) {
  gfx_parse_request("1024x768-bgr");
  gfx_parse_request("auto");
  EXPECT_EQ(gfx_request, (GfxRequest{GFX_REQUEST_AUTO, 1024, 768, 1, 0}));
  gfx_parse_request("bogus");
  EXPECT_EQ(gfx_request.request_kind, GFX_REQUEST_AUTO);
}

// Unlike the table tests, this one does not load BEFORE; it needs gfx_request to be at its
// defaults when the test starts.
TEST_F(GfxRequestTest, NothingSetMeansNoRequest) {
  gfx_parse_request("");
  gfx_parse_request("X,mode=z");
  EXPECT_EQ(gfx_request, (GfxRequest{}));
  EXPECT_EQ(gfx_request.request_kind, GFX_REQUEST_NONE);
}

}  // namespace
