// The character classes, checked byte by byte against the class ranges: the command-line
// scanners cut arguments at CLASS_SPACE and the number parser reads digits through it.
#include <gtest/gtest.h>

#include <vector>

#include "lib/text.h"

namespace {

// Inclusive byte ranges, written out independently of the library's table, serve as the reference
// that each class bit is tested against for all 256 byte values, while a few whole table entries
// are pinned separately.
struct Range {
  unsigned first, last;
};

struct ClassRanges {
  uint8_t bit;
  std::vector<Range> ranges;
};

// Classes may overlap: 0x20 is in both space classes. CLASS_HEX lists letters only, so '0' to '9'
// count solely as CLASS_DIGIT. Bytes 0x80 to 0x9f belong to no class.
const std::vector<ClassRanges> CLASSES = {
    {zimg::CLASS_UPPER, {{0x41, 0x5a}, {0xc0, 0xd6}, {0xd8, 0xde}}},
    {zimg::CLASS_LOWER, {{0x61, 0x7a}, {0xdf, 0xf6}, {0xf8, 0xff}}},
    {zimg::CLASS_DIGIT, {{0x30, 0x39}}},
    {zimg::CLASS_CONTROL, {{0x00, 0x1f}, {0x7f, 0x7f}}},
    {zimg::CLASS_PUNCT, {{0x21, 0x2f}, {0x3a, 0x40}, {0x5b, 0x60}, {0x7b, 0x7e}, {0xa1, 0xbf}, {0xd7, 0xd7}, {0xf7, 0xf7}}},
    {zimg::CLASS_SPACE, {{0x09, 0x0d}, {0x20, 0x20}, {0xa0, 0xa0}}},
    {zimg::CLASS_HEX, {{0x41, 0x46}, {0x61, 0x66}}},
    {zimg::CLASS_HARD_SPACE, {{0x20, 0x20}, {0xa0, 0xa0}}},
};

bool in(const std::vector<Range> &ranges, unsigned b) {
  for (const Range &r : ranges)
    if (b >= r.first && b <= r.last) return true;
  return false;
}

TEST(CharacterClasses, EveryByteCarriesExactlyItsClasses) {
  // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and never end the
  // loop.
  for (unsigned b = 0; b < 256; ++b)
    for (const ClassRanges &c : CLASSES)
      EXPECT_EQ(zimg::char_is(static_cast<uint8_t>(b), c.bit), in(c.ranges, b))
          << "byte 0x" << std::hex << b << " class 0x" << unsigned{c.bit};
}

// Comparing whole entries fixes the bit values too: tab's 0x28 is control (0x08) plus space
// (0x20).
TEST(CharacterClasses, KnownEntries) {
  struct Entry {
    uint8_t byte, classes;
  } entries[] = {{'\t', 0x28}, {' ', 0xa0}, {0xa0, 0xa0}, {0, 0x08}, {'A', 0x41}, {'g', 0x02}, {0x85, 0}};
  for (const Entry &e : entries)
    EXPECT_EQ(zimg::CHARACTER_CLASSES[e.byte], e.classes) << "byte 0x" << std::hex << unsigned{e.byte};
}

}  // namespace
