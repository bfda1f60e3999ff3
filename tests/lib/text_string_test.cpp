// The stub's string routines against the C library's on the same inputs: both libraries and
// the option parser rely on the standard meaning, with comparisons answering -1, 0 or +1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/text.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Pairs that differ at the start, in the middle, at the end, by length, and above 0x7f
// (a signed-char comparison would order "\x80" below "a").
const std::vector<std::pair<std::string, std::string>> PAIRS = {
    {"", ""},       {"a", ""},         {"", "a"},          {"abc", "abc"}, {"abc", "abd"},
    {"abd", "abc"}, {"ab", "abc"},     {"abc", "ab"},      {"\x80", "a"},  {"a", "\xff"},
    {"efi=debug", "efi=debuh"},        {"nokaslr", "nokaslr "},
};

TEST(TextCompare, MatchesTheCLibraryAndAnswersUnitSigns) {
  for (auto &[a, b] : PAIRS) {
    int got = zimg::strcmp(a.c_str(), b.c_str());
    EXPECT_EQ(got, sign(std::strcmp(a.c_str(), b.c_str()))) << '"' << a << "\" vs \"" << b << '"';
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{100}}) {
      EXPECT_EQ(zimg::strncmp(a.c_str(), b.c_str(), n), sign(std::strncmp(a.c_str(), b.c_str(), n)))
          << '"' << a << "\" vs \"" << b << "\" n=" << n;
    }
    size_t n = std::min(a.size(), b.size()) + 1;  // includes one terminator
    EXPECT_EQ(zimg::memcmp(a.c_str(), b.c_str(), n), sign(std::memcmp(a.c_str(), b.c_str(), n)));
  }
  EXPECT_EQ(zimg::memcmp("a", "b", 0), 0);
}

TEST(TextCompare, StrncmpStopsAtTheTerminator) {
  // Bytes after a common NUL must not be looked at.
  const char a[] = {'x', '\0', 'A'}, b[] = {'x', '\0', 'B'};
  EXPECT_EQ(zimg::strncmp(a, b, 3), 0);
  EXPECT_NE(zimg::memcmp(a, b, 3), 0);
}

TEST(TextLength, StrlenAndStrnlen) {
  for (const char *s : {"", "a", "efi=novamap", "two\0hidden"}) {
    EXPECT_EQ(zimg::strlen(s), std::strlen(s));
    for (size_t max : {size_t{0}, size_t{1}, size_t{3}, size_t{64}})
      EXPECT_EQ(zimg::strnlen(s, max), ::strnlen(s, max)) << s << " max " << max;
  }
  char unterminated[4] = {'a', 'b', 'c', 'd'};  // strnlen must not read past max
  EXPECT_EQ(zimg::strnlen(unterminated, 4), 4u);
}

TEST(TextSearch, StrstrStrrchrMemchrMatchTheCLibrary) {
  const char *hay[] = {"", "a", "initrd=a initrd=b", "aaab", "\xa0x\xa0"};
  const char *needles[] = {"", "a", "initrd=", "aab", "b", "zz", "\xa0"};
  for (const char *h : hay) {
    for (const char *n : needles)
      EXPECT_EQ(zimg::strstr(h, n), std::strstr(h, n)) << '"' << h << "\" / \"" << n << '"';
    for (int c : {0, int{'a'}, int{'b'}, int{'='}, 0xa0, 0x1a0}) {
      EXPECT_EQ(zimg::strrchr(h, c), std::strrchr(h, c)) << '"' << h << "\" " << c;
      size_t len = std::strlen(h) + 1;
      EXPECT_EQ(zimg::memchr(h, c, len), std::memchr(h, c, len)) << '"' << h << "\" " << c;
    }
  }
  EXPECT_EQ(zimg::memchr("abc", 'c', 2), nullptr);
}

}  // namespace
