// Number parsing with base detection: value and end position, the rules the option readers and
// the graphics request build on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/text.h"

namespace {

struct Case {
  const char *text;
  unsigned base;
  uint64_t value;
  size_t end;  // bytes consumed; 0 when no digit was read
};

TEST(TextParse, ValueAndEndByBase) {
  const Case cases[] = {
      {"0", 0, 0, 1},
      {"123abc", 0, 123, 3},
      {"0x1F ", 0, 0x1f, 4},
      {"0X1f", 0, 0x1f, 4},
      {"0x", 0, 0, 1},      // no hex digit after the x: octal zero ending at the x
      {"0xg", 0, 0, 1},
      {"017", 0, 017, 3},
      {"08", 0, 0, 1},      // 8 is no octal digit
      {"", 0, 0, 0},
      {"x12", 0, 0, 0},
      {" 12", 0, 0, 0},     // no white space is skipped
      {"-5", 0, 0, 0},      // the unsigned reader takes no sign
      {"ff", 16, 0xff, 2},
      {"0xff", 16, 0xff, 4},
      {"0x", 16, 0, 1},
      {"1920x1080", 10, 1920, 4},
      {"0777", 8, 0777, 4},
      {"19", 8, 1, 1},
      {"18446744073709551615", 10, 18446744073709551615ull, 20},
  };
  for (const Case &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(zimg::text_parse_u64(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(zimg::text_parse_u64(c.text, nullptr, c.base), c.value) << "end may be NULL";
  }
}

TEST(TextParse, AgreesWithStrtoullWhereTheRulesMeet) {
  // Where the C library's base detection and ours coincide (no white space, no sign, no
  // overflow, a digit after any 0x), both must read the same value and stop at the same byte.
  const char *texts[] = {"42", "0", "007", "0x7fffffff", "0xdeadBEEF,", "99999999999", "12k", "0xa:"};
  for (const char *t : texts)
    for (unsigned base : {0u, 8u, 10u, 16u}) {
      char *c_end = nullptr;
      const char *end = nullptr;
      uint64_t want = std::strtoull(t, &c_end, static_cast<int>(base));
      EXPECT_EQ(zimg::text_parse_u64(t, &end, base), want) << t << " base " << base;
      EXPECT_EQ(end, c_end) << t << " base " << base;
    }
}

TEST(TextParse, NoOverflowCheckWrapsModulo64Bits) {
  EXPECT_EQ(zimg::text_parse_u64("18446744073709551616", nullptr, 10), 0u);
  EXPECT_EQ(zimg::text_parse_u64("0x1ffffffffffffffff", nullptr, 0), UINT64_MAX);
}

TEST(TextParse, SignedReaderTakesASign) {
  struct SCase {
    const char *text;
    int64_t value;
    size_t end;
  } cases[] = {
      {"-5", -5, 2}, {"+5", 5, 2}, {"5", 5, 1}, {"-0x10", -16, 5}, {"-", 0, 0}, {"-x", 0, 0},
      {"--1", 0, 0}, {"-010", -8, 4}, {"-9223372036854775808", INT64_MIN, 20},
  };
  for (const SCase &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(zimg::text_parse_s64(c.text, &end, 0), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
  }
}

}  // namespace
