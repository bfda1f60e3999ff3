// The formatter, checked byte for byte: what is stored in the buffer (and what is not), where
// the NUL goes and the count returned.
#include "firmware/format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zimg::fmt_render;

// The fill value marks bytes that were never stored. Expected strings name it as GUARD or, inside
// bytes(), as 0xAA.
constexpr char GUARD = '\xAA';
constexpr size_t GUARD_BYTES = 16;

// The count is the length of the complete text even when the buffer holds less, so the two members
// may disagree.
struct Rendered {
  std::string stored;  // the size bytes of the buffer, untouched ones still GUARD
  int count;
};

// Renders into a buffer of `size` bytes with guard bytes on both sides; fails the test if any
// guard changed.
template <class... Args> Rendered render_sized(size_t size, const char *fmt, Args... args) {
  // One allocation holds guard, buffer, guard. A stray write of up to 16 bytes on either side
  // lands in memory the test owns and is reported by the loop below.
  std::vector<char> area(size + 2 * GUARD_BYTES, GUARD);
  char *buf = area.data() + GUARD_BYTES;
  // Size 0 goes with a null pointer, which shows that the formatter only counts when there is no
  // room.
  int count = fmt_render(size == 0 ? nullptr : buf, size, fmt, args...);
  for (size_t i = 0; i < GUARD_BYTES; ++i) {
    EXPECT_EQ(area[i], GUARD) << fmt << ": written before the buffer";
    EXPECT_EQ(area[GUARD_BYTES + size + i], GUARD) << fmt << ": written past the buffer";
  }
  // Built from a pointer and a length, so embedded NULs and everything after them stay visible to
  // the comparison.
  return {std::string(buf, size), count};
}

// Renders with ample room and returns the text up to the terminating NUL at index count,
// checking that the NUL is there.
template <class... Args> std::string render(const char *fmt, Args... args) {
  constexpr size_t ROOM = 200;
  Rendered r = render_sized(ROOM, fmt, args...);
  EXPECT_GE(r.count, 0);
  EXPECT_LT(static_cast<size_t>(r.count), ROOM) << fmt;
  // The expectations above do not end the function, so this return keeps the index below inside
  // the stored bytes.
  if (r.count < 0 || static_cast<size_t>(r.count) >= ROOM) return "<overflow>";
  EXPECT_EQ(r.stored[r.count], '\0') << fmt << ": no NUL after the text";
  return r.stored.substr(0, r.count);
}

// Takes int because values such as 0xEF in a braced list would be a narrowing error where char is
// signed.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// --- directives that take no argument --------------------------------------------------------

TEST(FormatPlain, BufferSizeBoundsWhatIsStored) {
  struct Case { size_t size; std::string stored; };
  // Strings with a NUL need an explicit length, or they would end at it. Size 6 is the exact fit
  // of five letters and the NUL; size 8 shows that nothing is written after the NUL. The count
  // stays 5 throughout, which lets a caller detect a cut by comparing it with the size.
  const Case cases[] = {
      {0, ""},
      {1, std::string("\0", 1)},
      {3, std::string("he\0", 3)},
      {5, std::string("hell\0", 5)},
      {6, std::string("hello\0", 6)},
      {8, std::string("hello\0", 6) + std::string(2, GUARD)},
  };
  for (const Case &c : cases) {
    Rendered r = render_sized(c.size, "hello");
    EXPECT_EQ(r.stored, c.stored) << "size " << c.size;
    EXPECT_EQ(r.count, 5) << "size " << c.size;
  }
}

TEST(FormatPlain, BadDirectivesEndTheOutput) {
  struct Case { const char *fmt; std::string text; };
  // A directive that is not understood ends the output, including the plain text behind it: "a%kb"
  // keeps only "a". The percent sign is accepted only as "%%", so "%5%x" yields nothing. Modifiers
  // outside h, hh, l and ll are refused, as are mixed or longer runs of them. Bytes of multi-byte
  // characters in the format pass through unchanged.
  const Case cases[] = {
      {"%%", "%"},        {"a%%b", "a%b"},   {"%5%x", ""},      {"abc%", "abc"},
      {"a%kb", "a"},      {"x%zu", "x"},     {"%jd", ""},       {"%Lu", ""},
      {"%qd", ""},        {"%td", ""},       {"%n", ""},        {"%f", ""},
      {"%hls", ""},       {"%lhd", ""},      {"%hhhd", ""},     {"%llld", ""},
      {"%-", ""},         {"ab%.", "ab"},    {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case &c : cases) EXPECT_EQ(render(c.fmt), c.text) << c.fmt;
}

TEST(FormatPlain, ConversionsAfterAnUnknownOneAreNotRendered) {
  // The bad directive stops the run, so the 2 is never rendered.
  EXPECT_EQ(render("%d|%y|%d", 1, 2), "1|");
}

// --- integers ---------------------------------------------------------------------------------

TEST(FormatInteger, FlagsWidthAndPrecision) {
  struct Case { const char *fmt; int value; const char *text; };
  // An explicit precision switches off zero padding: "%05.3d" of 7 makes 007 first and then fills
  // to five with blanks. Likewise "%#08.3x" of 255 gives 0x0ff, five characters, behind three
  // blanks. Value 0 with precision 0 prints no digits, yet a sign or blank asked for remains, and
  // "%#.0o" still gives its single 0. For octal, '#' adds a zero only if the precision has not
  // already supplied one.
  const Case cases[] = {
      {"%d", 5, "5"},           {"%i", -3, "-3"},        {"% d", 5, " 5"},
      {"% +d", 5, "+5"},        {"%+ d", 5, "+5"},       {"% d", -5, "-5"},
      {"%+u", 5, "5"},          {"% x", 5, "5"},         {"%#d", 5, "5"},
      {"%#u", 5, "5"},          {"%.0d", 0, ""},         {"%+.0d", 0, "+"},
      {"% .0d", 0, " "},        {"%05d", -42, "-0042"},  {"%-05d", -42, "-42  "},
      {"%05.3d", 7, "  007"},   {"%+05d", 7, "+0007"},   {"%3u", 7, "  7"},
      {"%-3u|", 7, "7  |"},     {"%.0hhu", 0, ""},       {"%.3d", -7, "-007"},
      {"%2d", 12345, "12345"},  {"%u", 0, "0"},          {"%d", INT32_MIN, "-2147483648"},
      {"%#x", 0, "0x0"},        {"%#.0x", 0, ""},        {"%#5x", 0, "  0x0"},
      {"%#08x", 255, "0x0000ff"}, {"%#08.3x", 255, "   0x0ff"}, {"%#-8x|", 255, "0xff    |"},
      {"%#X", 255, "0XFF"},     {"%X", 0xabcdef, "ABCDEF"}, {"%x", 0xabcdef, "abcdef"},
      {"%08X", 0xbeef, "0000BEEF"}, {"%#o", 0, "0"},     {"%#.0o", 0, "0"},
      {"%#o", 8, "010"},        {"%#.5o", 8, "00010"},   {"%#3o", 8, "010"},
      {"%o", 8, "10"},          {"%.0o", 0, ""},         {"%-#6o|", 8, "010   |"},
  };
  for (const Case &c : cases) EXPECT_EQ(render(c.fmt, c.value), c.text) << c.fmt << " of " << c.value;
}

TEST(FormatInteger, ModifierSetsTheArgumentWidth) {
  struct Case { const char *fmt; int value; const char *text; };
  // The value is cut to the width of the modifier before it is converted: 200 as a signed byte is
  // 200 - 256 = -56, 300 keeps 300 - 256 = 44, and 65537 keeps 1.
  const Case cases[] = {
      {"%hhd", 200, "-56"},  {"%hd", 65535, "-1"},       {"%hhu", 300, "44"},
      {"%hu", 65537, "1"},   {"%hhx", 0x1ff, "ff"},      {"%u", -1, "4294967295"},
      {"%x", -1, "ffffffff"}, {"%o", -1, "37777777777"}, {"%hho", -1, "377"},
  };
  for (const Case &c : cases) EXPECT_EQ(render(c.fmt, c.value), c.text) << c.fmt << " of " << c.value;
  // These arguments are 64 bits wide and cannot go through the int member of the table, so each
  // has its own call.
  EXPECT_EQ(render("%lu", UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(render("%ld", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(render("%lld", -1ll), "-1");
  EXPECT_EQ(render("%llx", 0x123456789abcdefull), "123456789abcdef");
  EXPECT_EQ(render("%lo", UINT64_MAX), "1777777777777777777777");
  EXPECT_EQ(render("%#lx", 0x8000000000000003ull), "0x8000000000000003");
}

// The decimal digits come from 32-bit group arithmetic: compare it with the C library over
// values that stress each group's carry.
TEST(FormatInteger, SixtyFourBitValuesMatchTheCLibrary) {
  std::vector<uint64_t> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, UINT32_MAX,
                                  1ull << 32, UINT64_MAX, UINT64_MAX - 1, 1ull << 63};
  // The neighbours on both sides of every power of two, starting with 0 and 1 for bit 0.
  for (int bit = 0; bit < 64; ++bit) {
    values.push_back((1ull << bit) - 1);
    values.push_back(1ull << bit);
  }
  // Comparing with the limit divided by ten keeps the step from wrapping: 10^18 is the last power
  // used, and 10^19 ends the loop.
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p * 9999 / 10000);
  }
  // The start value is fixed, so every run tests the same numbers and a failure can be repeated.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Without the shift nearly all values would be close to 64 bits long. Shifting by 0 to 63
    // spreads them over every length.
    values.push_back(x >> (i % 64));
  }
  for (uint64_t v : values) {
    // ('#' is left out: unlike the C library, ours writes the prefix for 0 as well.)
    const char *formats[] = {"%lu", "%ld", "%lo", "%lx", "%lX"};
    for (const char *f : formats) {
      char expected[64];
      // The signed directive needs a signed argument in the C library call, so it is handled apart
      // from the unsigned ones. Our formatter is given the same 64 bits in both cases.
      if (f[1] == 'l' && f[2] == 'd')
        std::snprintf(expected, sizeof expected, "%" PRId64, static_cast<int64_t>(v));
      else
        std::snprintf(expected, sizeof expected, f, static_cast<unsigned long>(v));
      // Stops at the first difference, since one arithmetic error could otherwise report thousands
      // of values.
      ASSERT_EQ(render(f, v), expected) << f << " of " << v;
    }
  }
}

TEST(FormatInteger, PointersAreSixteenHexDigits) {
  struct Case { const char *fmt; uintptr_t value; const char *text; };
  // Sixteen digits is a default that a precision replaces: "%.4p" prints 00ab. Unlike an explicit
  // precision it leaves zero padding active, so "%020p" fills to 20 with zeros, and with '#' the
  // prefix takes two of those 20 places. Length modifiers do not narrow the value: "%hhp" of
  // 0x1234 still shows all of it.
  const Case cases[] = {
      {"%p", 0xab, "00000000000000ab"},       {"%#p", 0xab, "0x00000000000000ab"},
      {"%020p", 0xab, "000000000000000000ab"}, {"%#020p", 0xab, "0x0000000000000000ab"},
      {"%.4p", 0xab, "00ab"},                 {"%.0p", 0, ""},
      {"%p", 0, "0000000000000000"},          {"%#p", 0, "0x0000000000000000"},
      {"%hhp", 0x1234, "0000000000001234"},   {"%lp", 0xab, "00000000000000ab"},
      {"%p", 0xFEDCBA9876543210, "fedcba9876543210"}, {"%+p", 1, "0000000000000001"},
      {"%-18p|", 1, "0000000000000001  |"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(render(c.fmt, reinterpret_cast<void *>(c.value)), c.text) << c.fmt;
}

TEST(FormatInteger, StarFieldsComeFromTheArguments) {
  struct Case { const char *fmt; int star; int value; const char *text; };
  // A negative width means left alignment in its absolute value, which also cancels the zero flag.
  // A negative precision counts as none given: "%.*d" with -1 prints 0 for zero, where precision 0
  // would print nothing, and "%05.*d" with -1 keeps its zero padding.
  const Case cases[] = {
      {"%*d|", -5, 42, "42   |"}, {"%0*d|", -5, 42, "42   |"}, {"%0*d", 5, 42, "00042"},
      {"%.*d", -1, 0, "0"},       {"%0.*d", -1, 7, "7"},       {"%05.*d", -1, 7, "00007"},
      {"%.*x", 4, 0xab, "00ab"},  {"%.*p", -1, 0xab, "00000000000000ab"},
      {"%*c", 3, 'z', "  z"},     {"%*d", 0, 1, "1"},
  };
  for (const Case &c : cases) EXPECT_EQ(render(c.fmt, c.star, c.value), c.text) << c.fmt;
  // With two stars the width is taken first, then the precision, then the value.
  EXPECT_EQ(render("%*.*d", 6, 3, 5), "   005");
  EXPECT_EQ(render("%-*.*s|", 5, 2, "abc"), "ab   |");
}

// --- characters and 8-bit strings ------------------------------------------------------------

TEST(FormatText, Characters) {
  struct Case { const char *fmt; int value; std::string text; };
  // Plain "%c" keeps the low byte, so 0x141 prints 'A'. "%lc" keeps 16 bits and encodes them as
  // UTF-8: 0x1F600 becomes 0xF600, bytes EF 98 80. A lone surrogate turns into U+FFFD. Zero is a
  // counted byte for "%c" but empty text for "%lc", which then yields only its padding. Precision
  // has no effect on either.
  const Case cases[] = {
      {"%c", 'A', "A"},        {"%05c", 'A', "    A"},  {"%-3c|", 'A', "A  |"},
      {"%.0c", 'A', "A"},      {"%+#c", 'A', "A"},      {"%c", 0x141, "A"},
      {"%hhc", 'B', "B"},      {"%llc", 'C', "C"},      {"%c", 0xE9, "\xE9"},
      {"%c", 0, std::string("\0", 1)},
      {"%lc", 0xE9, bytes({0xC3, 0xA9})},       {"%lc", 0, ""},
      {"%3lc|", 0, "   |"},                     {"%lc", 'A', "A"},
      {"%lc", 0xD800, bytes({0xEF, 0xBF, 0xBD})}, {"%lc", 0xDC00, bytes({0xEF, 0xBF, 0xBD})},
      {"%lc", 0x1F600, bytes({0xEF, 0x98, 0x80})}, {"%.1lc", 0xE9, bytes({0xC3, 0xA9})},
      {"%lc", 0x7FF, bytes({0xDF, 0xBF})},       {"%lc", 0x800, bytes({0xE0, 0xA0, 0x80})},
      {"%4lc|", 0x20AC, bytes({' ', 0xE2, 0x82, 0xAC, '|'})},
  };
  for (const Case &c : cases) EXPECT_EQ(render(c.fmt, c.value), c.text) << c.fmt;
  // Inspected in the raw buffer because the character and the terminator are both NUL: two zero
  // bytes are stored, one is counted.
  Rendered nul = render_sized(4, "%c", 0);
  EXPECT_EQ(nul.count, 1);
  EXPECT_EQ(nul.stored, std::string("\0\0", 2) + std::string(2, GUARD));
}

TEST(FormatText, EightBitStrings) {
  struct Case { const char *fmt; const char *value; const char *text; };
  const Case cases[] = {
      {"%s", nullptr, "(null)"},    {"%.5s", nullptr, ""},       {"%.6s", nullptr, "(null)"},
      {"%10s", nullptr, "    (null)"}, {"%-8s|", nullptr, "(null)  |"}, {"%3.2s|", nullptr, "   |"},
      {"%.3s", "abcdef", "abc"},    {"%05s", "ab", "   ab"},     {"%-4s|", "ab", "ab  |"},
      {"%s", "", ""},               {"%.0s", "abc", ""},         {"%.s", "abc", ""},
      {"%.10s", "abc", "abc"},      {"%lls", "x", "x"},          {"%hs", "y", "y"},
      {"%hhs", "z", "z"},           {"%+#s", "w", "w"},          {"%s", "\xC3\xA9\x80", "\xC3\xA9\x80"},
      {"[%s]", "a%db", "[a%db]"},
  };
  for (const Case &c : cases) EXPECT_EQ(render(c.fmt, c.value), c.text) << c.fmt;
}

// --- 16-bit text ------------------------------------------------------------------------------

TEST(FormatText, SixteenBitStrings) {
  struct Case { const char *fmt; std::u16string units; std::string text; };
  // Precision and width count output bytes, not units. With precision 3, two characters of two
  // bytes each give only the first, because the second would end at byte 4. A high surrogate needs
  // 4 bytes of budget even when no low one follows and the 3-byte U+FFFD would fit; a lone low
  // surrogate needs only 3.
  const Case cases[] = {
      {"%ls", u"abc", "abc"},
      {"%ls", {0xD83D, 0xDE00}, bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"%ls", {0xD83D, 'A'}, bytes({0xEF, 0xBF, 0xBD, 'A'})},
      {"%ls", {0xDE00, 'A'}, bytes({0xEF, 0xBF, 0xBD, 'A'})},
      {"%ls", {0xD83D}, bytes({0xEF, 0xBF, 0xBD})},
      {"%ls", {0xDBFF, 0xDFFF}, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {"%ls", {0xD800, 0xDC00}, bytes({0xF0, 0x90, 0x80, 0x80})},
      {"%ls", {'a', '\n', 'b'}, "a\nb"},
      {"%ls", {0xFFFF, 0x07FF, 0x0080, 0x007F}, bytes({0xEF, 0xBF, 0xBF, 0xDF, 0xBF, 0xC2, 0x80, 0x7F})},
      {"%.3ls", {0xE9, 0xE9}, bytes({0xC3, 0xA9})},
      {"%.4ls", {0xE9, 0xE9}, bytes({0xC3, 0xA9, 0xC3, 0xA9})},
      {"%.3ls", {0xD83D, 0xDE00}, ""},
      {"%.4ls", {0xD83D, 0xDE00}, bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"%.3ls", {0xD83D, 'A'}, ""},
      {"%.4ls", {0xD83D, 'A'}, bytes({0xEF, 0xBF, 0xBD, 'A'})},
      {"%.3ls", {0xDE00, 'A'}, bytes({0xEF, 0xBF, 0xBD})},
      {"%.2ls", {0x20AC}, ""},
      {"%.0ls", u"abc", ""},
      {"%.ls", u"abc", ""},
      {"%6ls|", {0xE9, 'A'}, bytes({' ', ' ', ' ', 0xC3, 0xA9, 'A', '|'})},
      {"%-4ls|", {0xE9}, bytes({0xC3, 0xA9, ' ', ' ', '|'})},
      {"%06ls", u"ab", "    ab"},
      {"%ls", u"", ""},
  };
  for (const Case &c : cases) {
    std::u16string units = c.units;  // NUL-terminated copy
    EXPECT_EQ(render(c.fmt, units.c_str()), c.text) << c.fmt << " of " << c.units.size() << " units";
  }
  // Null 16-bit text follows the same rule as "%s": all six bytes or none.
  const char *null_formats[][2] = {{"%ls", "(null)"}, {"%.5ls", ""}, {"%.6ls", "(null)"},
                                   {"%10ls", "    (null)"}};
  for (auto &f : null_formats)
    EXPECT_EQ(render(f[0], static_cast<const char16_t *>(nullptr)), f[1]) << f[0];
}

// The budget is checked before each unit is read: a text with no NUL is read no further than
// the budget covers (the command line relies on this).
TEST(FormatText, SixteenBitBudgetStopsReading) {
  struct Case { std::u16string units; int budget; size_t size; std::string stored; int count; };
  // In the first row 'A' leaves 3 of the 4 bytes, too few for a high surrogate, so the text ends
  // there with a count of 1. In the second row the pair uses exactly the 4 bytes left, and reading
  // must stop without looking for a NUL.
  const Case cases[] = {
      {{'A', 0xD83D, '\n'}, 4, 5, std::string("A\0", 2) + std::string(3, GUARD), 1},
      {{'A', 0xD83D, 0xDE00}, 5, 6, bytes({'A', 0xF0, 0x9F, 0x98, 0x80, 0}), 5},
      {{'a', 'b', 'c'}, 3, 4, std::string("abc\0", 4), 3},
      {{0xE9, 0xE9}, 3, 3, bytes({0xC3, 0xA9, 0}), 2},
  };
  for (const Case &c : cases) {
    // The copy has no NUL and ends right after its last unit, so a sanitized build reports
    // any read beyond it.
    std::vector<char16_t> exact(c.units.begin(), c.units.end());
    Rendered r = render_sized(c.size, "%.*ls", c.budget, exact.data());
    EXPECT_EQ(r.stored, c.stored);
    EXPECT_EQ(r.count, c.count);
  }
}

// A multi-byte sequence from 16-bit text is stored whole with room for the NUL, or not at all;
// 8-bit bytes are stored one by one and may be cut.
TEST(FormatText, BufferEndInsideASequence) {
  const std::u16string euro_a = {0x20AC, 'A'};
  const std::u16string e_acute = {0xE9};
  struct Case { const char *fmt; const std::u16string *units; size_t size; std::string stored; int count; };
  // The euro sign takes three bytes. In size 4 it would fill the buffer after 'a' and leave no
  // room for the NUL, so a NUL goes where the sign would start, byte 2 keeps its guard value and
  // the last byte is NUL. The count is still 1 + 3 + 1 + 1 = 6.
  const Case cases[] = {
      {"a%lsb", &euro_a, 4, bytes({'a', 0, 0xAA, 0}), 6},
      {"a%lsb", &euro_a, 5, bytes({'a', 0xE2, 0x82, 0xAC, 0}), 6},
      {"a%lsb", &euro_a, 6, bytes({'a', 0xE2, 0x82, 0xAC, 'A', 0}), 6},
      {"a%lsb", &euro_a, 1, bytes({0}), 6},
      {"%ls", &e_acute, 2, bytes({0, 0}), 2},
      {"%ls", &e_acute, 3, bytes({0xC3, 0xA9, 0}), 2},
      {"%ls", &e_acute, 1, bytes({0}), 2},
  };
  for (const Case &c : cases) {
    Rendered r = render_sized(c.size, c.fmt, c.units->c_str());
    EXPECT_EQ(r.stored, c.stored) << c.fmt << " into " << c.size;
    EXPECT_EQ(r.count, c.count) << c.fmt << " into " << c.size;
  }
  // A single wide character obeys the same rule: two bytes and a NUL do not fit in size 2, so
  // nothing of it is stored.
  Rendered lc = render_sized(2, "%lc", 0xE9);
  EXPECT_EQ(lc.stored, bytes({0, 0}));
  EXPECT_EQ(lc.count, 2);
  // The same character as 8-bit text is cut after its first byte.
  Rendered eight_bit = render_sized(3, "%s", "h\xC3\xA9");
  EXPECT_EQ(eight_bit.stored, bytes({'h', 0xC3, 0}));
  EXPECT_EQ(eight_bit.count, 3);
}

TEST(FormatRender, ArgumentsAreTakenInDirectiveOrder) {
  const std::u16string wide = u"w";
  // The star takes 3 as the width before 7 is read as the value, so one argument too many or too
  // few would shift everything behind it.
  EXPECT_EQ(render("%d %s %lx %c %ls %p %*u|", -1, "two", 0x3ull, '4', wide.c_str(),
                   reinterpret_cast<void *>(6), 3, 7u),
            "-1 two 3 4 w 0000000000000006   7|");
}

// --- width and precision fields -----------------------------------------------------------------

int read_field(const char *text, size_t *consumed, ...) {
  // Variadic so that it can hand a real va_list to the function under test.
  va_list args;
  va_start(args, consumed);
  const char *cursor = text;
  // Both the cursor and the list are passed by address: the callee's progress in each must be
  // visible here afterwards.
  int value = zimg::fmt_read_int_field(&cursor, &args);
  int next = va_arg(args, int);  // the argument after the one a '*' takes
  va_end(args);
  *consumed = static_cast<size_t>(cursor - text);
  // Packs both results into one int: "*x" with arguments -7 and 5 gives -7 * 1000 + 5 = -6995, and
  // "123x" gives 123000 - 7 = 122993.
  return value * 1000 + next;
}

TEST(FormatField, ReadsDigitsOrAStarArgument) {
  struct Case { const char *text; int value; size_t consumed; };
  // A star counts only as the first character, so "12*" stops after two. A minus sign is not part
  // of a field: "-5" reads as 0 and consumes nothing, the same as empty text.
  const Case cases[] = {
      {"123x", 123, 3}, {"0", 0, 1}, {"7", 7, 1}, {"*x", -7, 1}, {"x", 0, 0}, {"", 0, 0},
      {"-5", 0, 0},     {"12*", 12, 2},
  };
  for (const Case &c : cases) {
    // Starts at a value that no row expects.
    size_t consumed = 99;
    int result = read_field(c.text, &consumed, -7, 5);
    bool star = c.text[0] == '*';
    // A '*' takes the first argument, so the next one read is the second.
    EXPECT_EQ(result, c.value * 1000 + (star ? 5 : -7)) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
}

}  // namespace
