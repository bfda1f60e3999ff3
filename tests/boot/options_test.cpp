// The stub's own options: which argument texts set which option values, that the line itself
// is never changed, the length limit of the private copy, the allocation failure, and the
// text toolkit (argument splitting, list items, number and size readers).
#include "boot/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "tables/gfx_request.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;

// A snapshot of the option globals. Its defaults are the state with no option given, so a case
// names only the fields its line changes, and {} means the line had no effect.
struct Options {
  int kaslr = 0, soft = 0, initrd = 0, mem = 0, chunk = 0, vamap = 0, pci = 0;
  int threshold = THRESHOLD_DEFAULT;
  uint32_t gfx = GFX_REQUEST_NONE;
  bool operator==(const Options &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Options &o) {
  return os << "{kaslr " << o.kaslr << ", soft " << o.soft << ", initrd " << o.initrd
            << ", mem " << o.mem << ", chunk " << o.chunk << ", vamap " << o.vamap << ", pci "
            << o.pci << ", threshold " << o.threshold << ", gfx " << o.gfx << "}";
}

// Filled by position, so the order must follow the fields of Options; two swapped ints would still
// compile.
Options current_options() {
  return {kaslr_off,    soft_reserve_ignored, initrd_off,    mem_encrypt_request,
          chunking_off, virtual_map_off,      pci_quiesce_wanted, log_threshold,
          gfx_request.request_kind};
}

class OptionsTest : public ::testing::Test {
 protected:
  OptionsTest() { fw.install_as_current_table(); }
  fakefw::FakeFirmware fw;
  fakefw::LoaderOptionsGuard guard;
};

struct LineCase {
  std::string line;
  Options expected;
};

// Applies each line to freshly reset options, so no case inherits from the one before. The parser
// gets a local copy of the line; comparing it afterwards shows that the splitting, which cuts text
// in place, did not touch the caller's buffer. Whatever the parser allocated must be freed on
// return.
void check_lines(fakefw::FakeFirmware &fw, const std::vector<LineCase> &cases) {
  for (const LineCase &c : cases) {
    fakefw::reset_loader_options();
    std::string line = c.line;
    EXPECT_EQ(cmdline_apply_options(line.c_str()), EFI_SUCCESS) << c.line;
    EXPECT_EQ(current_options(), c.expected) << '[' << c.line << ']';
    EXPECT_EQ(line, c.line) << "the kernel's line must stay as it was";
    EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
  }
}

// A flag acts by its name alone, so "nokaslr=0" still sets kaslr_off. The name must match exactly,
// in length and in case.
TEST_F(OptionsTest, FlagOptionsIgnoreTheirValueAndCase) {
  check_lines(fw, {
                      {"nokaslr", {.kaslr = 1}},
                      {"nokaslr=0", {.kaslr = 1}},
                      {"noinitrd=no", {.initrd = 1}},
                      {"quiet", {.threshold = THRESHOLD_QUIET}},
                      {"QUIET", {}},
                      {"NoKaslr", {}},
                      {"nokaslrx", {}},
                      {"", {}},
                      {" \t \r\n ", {}},
                      {"  nokaslr\t\tnoinitrd  ", {.kaslr = 1, .initrd = 1}},
                  });
}

// Items are compared whole, so "novamap=1" and "novamapx" are unknown, and empty items are passed
// over. In "efi= novamap" the blank ends the argument, which leaves an empty list.
// no_disable_early_pci_dma beats its opposite wherever it stands in the list.
TEST_F(OptionsTest, EfiListSetsEachItemsValue) {
  check_lines(fw, {
                      {"efi=nochunk", {.chunk = 1}},
                      {"efi=nosoftreserve", {.soft = 1}},
                      {"efi=novamap", {.vamap = 1}},
                      {"efi=disable_early_pci_dma", {.pci = 1}},
                      {"efi=debug", {.threshold = THRESHOLD_DEBUG}},
                      {"efi=debug,nochunk,nosoftreserve,novamap,disable_early_pci_dma",
                       {.soft = 1, .chunk = 1, .vamap = 1, .pci = 1, .threshold = 10}},
                      {"efi=,novamap", {.vamap = 1}},
                      {"efi=novamap,", {.vamap = 1}},
                      {"efi=novamap=1", {}},
                      {"efi=novamapx", {}},
                      {"efi= novamap", {}},
                      {"efi=NOVAMAP", {}},
                      {"efi", {}},
                      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
                      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
                  });
}

// Each efi= list rewrites the chunking and soft-reserve flags, so a later list without the item
// clears them: "efi=nochunk efi=debug" ends with chunk 0. The virtual-map flag is only raised, and
// the PCI flag keeps its value when a list names neither of its two items.
TEST_F(OptionsTest, LaterArgumentsWinExceptTheVirtualMapFlag) {
  check_lines(fw, {
                      {"quiet efi=debug", {.threshold = THRESHOLD_DEBUG}},
                      {"efi=debug quiet", {.threshold = THRESHOLD_QUIET}},
                      {"efi=nochunk efi=debug", {.threshold = THRESHOLD_DEBUG}},
                      {"efi=nosoftreserve efi=", {}},
                      {"efi=novamap efi=debug", {.vamap = 1, .threshold = THRESHOLD_DEBUG}},
                      {"efi=disable_early_pci_dma efi=debug",
                       {.pci = 1, .threshold = THRESHOLD_DEBUG}},
                      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
                      {"mem_encrypt=on mem_encrypt=off", {.mem = -1}},
                  });
  // Raised elsewhere before the parse (platform checks): no later list lowers it.
  fakefw::reset_loader_options();
  virtual_map_off = 1;
  ASSERT_EQ(cmdline_apply_options("efi=nochunk efi="), EFI_SUCCESS);
  EXPECT_EQ(virtual_map_off, 1);
}

// For mem_encrypt, on beats off in either order, so "on,off" and "off,on" both give 1; a value
// with neither leaves 0. A video value counts only with the exact prefix "efifb:".
TEST_F(OptionsTest, ValueOptionsNeedTheirValue) {
  check_lines(fw, {
                      {"mem_encrypt=on,off", {.mem = 1}},
                      {"mem_encrypt=off,on", {.mem = 1}},
                      {"mem_encrypt=off", {.mem = -1}},
                      {"mem_encrypt=maybe", {}},
                      {"mem_encrypt", {}},
                      {"video", {}},
                      {"video=efifb:auto", {.gfx = GFX_REQUEST_AUTO}},
                      {"video=EFIFB:auto", {}},
                      {"video=efifbauto", {}},
                      {"video=vesafb:auto", {}},
                      {"video=efifb:1024x768 video=efifb:list", {.gfx = GFX_REQUEST_LIST}},
                  });
}

TEST_F(OptionsTest, QuotedArgumentsAreStillOptions) {
  check_lines(fw, {
                      {"\"nokaslr\"", {.kaslr = 1}},
                      {"\"efi=novamap\"", {.vamap = 1}},
                      {"efi=\"novamap,debug\"", {.vamap = 1, .threshold = THRESHOLD_DEBUG}},
                      {"\"quiet noinitrd\"", {}},  // one argument named "quiet noinitrd"
                      {"x=\"a b\" nokaslr", {.kaslr = 1}},
                  });
}

// Only a bare "--" without a value ends the parse. "--=x" has a value and "--x" is another name,
// so both are passed over; the quoted form ends it because its quotes are gone by then.
TEST_F(OptionsTest, DoubleDashEndsTheParse) {
  check_lines(fw, {
                      {"nokaslr -- quiet", {.kaslr = 1}},
                      {"\"--\" quiet", {}},
                      {"--=x nokaslr", {.kaslr = 1}},
                      {"--x nokaslr", {.kaslr = 1}},
                  });
}

TEST_F(OptionsTest, NoBreakSpaceByteSeparatesArguments) {
  // A \x escape takes every hex digit that follows, so the letter after \xA0 in a literal must not
  // be a to f; "\xA0efi" would not compile to a blank before efi.
  check_lines(fw, {
                      {"nokaslr\xA0quiet", {.kaslr = 1, .threshold = THRESHOLD_QUIET}},
                      // U+00E0 in UTF-8 holds the byte too, and splits there.
                      {"\xC3\xA0nokaslr", {.kaslr = 1}},
                      {"x\v\fnoinitrd", {.initrd = 1}},
                  });
}

// Later values change only what they name: the first one sets width, height and format, the empty
// one clears none of them, and auto replaces the kind while 1024, 768 and the format stay.
TEST_F(OptionsTest, VideoValuesReachTheGraphicsParserInOrder) {
  ASSERT_EQ(cmdline_apply_options("video=efifb:1024x768-bgr video=efifb: video=efifb:auto"),
            EFI_SUCCESS);
  EXPECT_EQ(gfx_request.request_kind, GFX_REQUEST_AUTO);
  EXPECT_EQ(gfx_request.mode_or_width, 1024u);
  EXPECT_EQ(gfx_request.request_height, 768u);
  EXPECT_EQ(gfx_request.request_format, 1);
}

TEST_F(OptionsTest, OnlyTheFirst2047BytesAreRead) {
  std::vector<uint64_t> copy_sizes;
  // Each AllocatePool call records the sizes of the pool blocks then outstanding. A single private
  // copy per line gives a one-element list; a second allocation or a leftover would lengthen it.
  fw.after_call("AllocatePool", [&] {
    for (const auto &a : fw.outstanding())
      if (a.pool) copy_sizes.push_back(a.size);
  });
  struct {
    size_t length;
    int kaslr;
    uint64_t copy_size;
  } cases[] = {{2047, 1, 2048}, {2048, 0, 2048}, {3000, 0, 2048}, {20, 1, 21}};
  for (const auto &c : cases) {
    fakefw::reset_loader_options();
    copy_sizes.clear();
    // " nokaslr" is 8 bytes, so the option ends exactly at the line's length. At 2047 its last
    // letter is the last byte read; at 2048 the copy ends in "nokasl", which is no option. The
    // 2047 bytes and a terminator make the 2048-byte copy.
    std::string line = std::string(c.length - 8, 'a') + " nokaslr";
    ASSERT_EQ(cmdline_apply_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(kaslr_off, c.kaslr) << c.length;
    EXPECT_EQ(copy_sizes, std::vector<uint64_t>{c.copy_size}) << c.length;
  }
  EXPECT_TRUE(fw.outstanding().empty());
}

TEST_F(OptionsTest, NullLineDoesNothing) {
  EXPECT_EQ(cmdline_apply_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.count("AllocatePool"), 0u);
  EXPECT_EQ(current_options(), Options{});
}

TEST_F(OptionsTest, FailedCopyAppliesNothing) {
  // The private copy is the first allocation, so this fails before any argument is read: the error
  // is returned and no option is half applied.
  fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(cmdline_apply_options("nokaslr quiet efi=novamap"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(current_options(), Options{});
  EXPECT_TRUE(fw.outstanding().empty());
  EXPECT_TRUE(fw.conout_text().empty());
}

// --- the toolkit ------------------------------------------------------------------------

struct SplitCase {
  std::string text;
  std::string param;
  // nullopt means the value pointer is null, for an argument without a separator; an empty string
  // means the separator was there with nothing after it.
  std::optional<std::string> value;
  std::string rest;
};

// An equals sign in first place belongs to the name: "=abc" has no value and "==x" splits at the
// second one. A quote that opens the argument or the value is dropped along with one that closes
// it at the end; others stay but still shield blanks. A leading blank yields an empty name, so
// blanks have to be skipped before the call.
TEST(OptionToolkit, SplitArgCutsOneArgumentInPlace) {
  const SplitCase cases[] = {
      {"key=value", "key", "value", ""},
      {"a=b=c", "a", "b=c", ""},
      {"=abc", "=abc", std::nullopt, ""},
      {"==x", "=", "x", ""},
      {"key=", "key", "", ""},
      {"\"key=a b\"", "key", "a b", ""},
      {"key=\"a b\"", "key", "a b", ""},
      {"key=\"v w", "key", "v w", ""},
      {"key=\"\"", "key", "", ""},
      {"a\"b c\"d", "a\"b c\"d", std::nullopt, ""},
      {"ab\"", "ab\"", std::nullopt, ""},
      {"key=v\"", "key", "v\"", ""},
      {"\"a\"=b", "a\"", "b", ""},
      {"\"quoted arg\" next", "quoted arg", std::nullopt, "next"},
      {"one two", "one", std::nullopt, "two"},
      {"one \t\r\n two three", "one", std::nullopt, "two three"},
      {"k=v\xA0next", "k", "v", "next"},
      {"k=v \"", "k", "v", "\""},
      {"", "", std::nullopt, ""},
      {"\"", "", std::nullopt, ""},
      {" x", "", std::nullopt, "x"},
  };
  for (const SplitCase &c : cases) {
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    // A junk non-null start shows that the function itself stores null when there is no value.
    char *param = nullptr, *value = reinterpret_cast<char *>(1);
    char *rest = cmdline_split_arg(buffer.data(), &param, &value);
    ASSERT_TRUE(rest >= buffer.data() && rest < buffer.data() + buffer.size()) << c.text;
    ASSERT_NE(param, nullptr) << c.text;
    EXPECT_EQ(std::string(param), c.param) << '[' << c.text << ']';
    if (c.value) {
      ASSERT_NE(value, nullptr) << c.text;
      EXPECT_EQ(std::string(value), *c.value) << '[' << c.text << ']';
    } else {
      EXPECT_EQ(value, nullptr) << '[' << c.text << ']';
    }
    EXPECT_EQ(std::string(rest), c.rest) << '[' << c.text << ']';
  }
}

TEST(OptionToolkit, SkipBlanksStopsAtTheFirstOtherByte) {
  char text[] = " \t\n\v\f\r\xA0x y";
  EXPECT_EQ(cmdline_skip_blanks(text), text + 7);
  char empty[] = "  ";
  EXPECT_EQ(cmdline_skip_blanks(empty), empty + 2);
  char control[] = "\x01 x";  // a control byte that is no blank
  EXPECT_EQ(cmdline_skip_blanks(control), control);
}

// An empty word matches an empty item between commas, as in "a,,b", but not an empty list. A blank
// is part of its item, so "debug ,x" does not hold debug.
TEST(OptionToolkit, ListHasMatchesWholeItemsOnly) {
  const struct {
    const char *list, *word;
    int found;
  } cases[] = {
      {"debug,novamap", "debug", 1}, {"novamap,debug", "debug", 1}, {"a,,debug", "debug", 1},
      {"a,debug,", "debug", 1},      {"debug", "debug", 1},         {"debugx", "debug", 0},
      {"xdebug", "debug", 0},        {"debug ,x", "debug", 0},      {"", "debug", 0},
      {",", "debug", 0},             {"Debug", "debug", 0},         {"deb", "debug", 0},
      {"on,off", "off", 1},          {"", "", 0},                   {"a,,b", "", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(cmdline_list_has(c.list, c.word), c.found) << c.list << " / " << c.word;
}

// A comma is consumed but the dash of a range is not, so "12,3" ends at 3 and "12-15" at 2. A
// leading 0 means octal: "010" is 8 and "08" stops after the 0. Too large a number keeps its low
// 32 bits, so 4294967297 gives 1. Empty text leaves the output unwritten, while "abc" stores 0
// despite TAKE_INT_NONE.
TEST(OptionToolkit, TakeIntReadsOneSignedNumber) {
  constexpr int32_t UNTOUCHED = 0x5a5a5a5a;
  const struct {
    const char *text;
    int code;
    int32_t value;  // UNTOUCHED: nothing written
    size_t offset;  // where the cursor ends
  } cases[] = {
      {"12", TAKE_INT_LAST, 12, 2},           {"12,3", TAKE_INT_COMMA, 12, 3},
      {"12-15", TAKE_INT_RANGE, 12, 2},       {"-5,", TAKE_INT_COMMA, -5, 3},
      {"0x1f,", TAKE_INT_COMMA, 31, 5},       {"010", TAKE_INT_LAST, 8, 3},
      {"08", TAKE_INT_LAST, 0, 1},            {"4294967297,", TAKE_INT_COMMA, 1, 11},
      {"-2147483648", TAKE_INT_LAST, INT32_MIN, 11}, {"7 8", TAKE_INT_LAST, 7, 1},
      {"abc", TAKE_INT_NONE, 0, 0},           {"-x", TAKE_INT_NONE, 0, 1},
      {"", TAKE_INT_NONE, UNTOUCHED, 0},
  };
  for (const auto &c : cases) {
    std::string text = c.text;
    char *cursor = text.data();
    int32_t out = UNTOUCHED;
    EXPECT_EQ(cmdline_take_int(&cursor, &out), c.code) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
    EXPECT_EQ(cursor - text.data(), static_cast<ptrdiff_t>(c.offset)) << c.text;
    char *again = text.data();
    EXPECT_EQ(cmdline_take_int(&again, nullptr), c.code) << c.text << " without out";
  }
  char *none = nullptr;
  int32_t out = UNTOUCHED;
  EXPECT_EQ(cmdline_take_int(&none, &out), TAKE_INT_NONE);
  EXPECT_EQ(out, UNTOUCHED);
}

// The count is the array length including slot 0, which reports the number of values, so 4 leaves
// room for three. "1-4,7" expands to five values; a descending range stops the parse with its
// second number unread. A full array stops it too, and the returned pointer shows where. With
// count 0 the values are only counted, not stored.
TEST(OptionToolkit, TakeIntListFillsSlotsWithinTheArray) {
  constexpr int32_t GUARD = 0x7e7e7e7e;
  const struct {
    const char *text;
    int32_t count;
    std::vector<int32_t> values;  // slots 1..slot 0 (for count 0: nothing beyond slot 0)
    int32_t reported;             // slot 0
    const char *rest;
  } cases[] = {
      {"1,2,3", 10, {1, 2, 3}, 3, ""},
      {"1-4,7", 10, {1, 2, 3, 4, 7}, 5, ""},
      {"5-5", 10, {5}, 1, ""},
      {"5-3,9", 10, {}, 0, "3,9"},
      {"-3--1,4", 10, {-3, -2, -1, 4}, 4, ""},
      {"1,2,3,4,5", 3, {1, 2}, 2, "3,4,5"},
      {"1-10", 4, {1, 2, 3}, 3, "10"},  // the range runs past the array
      {"1,2-9", 4, {1, 2, 3}, 3, "9"},
      {"7 rest", 10, {7}, 1, " rest"},
      {"", 10, {}, 0, ""},
      {"x", 10, {}, 0, "x"},
      {"1,2", 1, {}, 0, "1,2"},
      {"1,2", -4, {}, 0, "1,2"},
      {"1-4,7", 0, {}, 5, ""},
  };
  for (const auto &c : cases) {
    std::string text = c.text;
    int32_t ints[16];
    std::fill(std::begin(ints), std::end(ints), GUARD);
    char *rest = cmdline_take_int_list(text.data(), c.count, ints);
    EXPECT_EQ(ints[0], c.reported) << c.text << " count " << c.count;
    std::vector<int32_t> got;
    if (c.count > 1)
      for (int32_t i = 1; i <= ints[0] && i < c.count; ++i) got.push_back(ints[i]);
    EXPECT_EQ(got, c.values) << c.text << " count " << c.count;
    EXPECT_STREQ(rest, c.rest) << c.text << " count " << c.count;
    // Slot 0 is written even for a count of 0 or less, so the guard check starts at slot 1 at the
    // earliest.
    for (int32_t i = std::max(c.count, 1); i < 16; ++i)
      EXPECT_EQ(ints[i], GUARD) << c.text << ": slot " << i << " lies past the array";
  }
}

// Each suffix step from K to E shifts by another 10 bits. A result past 64 bits becomes all ones:
// 15e is 15 * 2^60 and fits, 16E would be 2^64 and does not. The end lies after one suffix, so
// "1KB" ends at 2, and an unknown letter as in "12Q" is left unread.
TEST(OptionToolkit, ParseSizeTakesOnePowerOfTwoSuffix) {
  const uint64_t ALL = ~uint64_t{0};
  const struct {
    const char *text;
    uint64_t value;
    size_t end;
  } cases[] = {
      {"4K", 4096, 2},        {"4k", 4096, 2},         {"2M", 0x200000, 2},
      {"3g", 3ull << 30, 2},  {"1t", 1ull << 40, 2},   {"1P", 1ull << 50, 2},
      {"1E", 1ull << 60, 2},  {"16E", ALL, 3},         {"15e", 15ull << 60, 3},
      {"0x10M", 0x1000000, 5}, {"5e", 5ull << 60, 2},  {"010k", 8 << 10, 4},
      {"12Q", 12, 2},         {"1KB", 1024, 2},        {"K", 0, 0},
      {"", 0, 0},             {"0", 0, 1},             {"18446744073709551615k", ALL, 21},
  };
  for (const auto &c : cases) {
    std::string text = c.text;
    char *end = nullptr;
    EXPECT_EQ(cmdline_parse_size(text.c_str(), &end), c.value) << c.text;
    EXPECT_EQ(end - text.data(), static_cast<ptrdiff_t>(c.end)) << c.text;
    EXPECT_EQ(cmdline_parse_size(text.c_str(), nullptr), c.value) << c.text;
  }
}

}  // namespace
