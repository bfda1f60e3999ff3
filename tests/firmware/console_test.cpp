// The console writer and the levelled log, checked by what OutputString received call by call.
#include "firmware/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "tests/fakefw/fakefw.h"

namespace {

using fakefw::FakeFirmware;
using zimg::conout_write_utf8;
using zimg::log_emit;

// Every test gets a new FakeFirmware installed as the current table and starts at the default
// threshold. The threshold is a global that outlives the fixture, so it is set on the way in and
// put back on the way out. A test may change it freely without affecting the next one.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.install_as_current_table();
    zimg::log_threshold = zimg::THRESHOLD_DEFAULT;
  }
  void TearDown() override { zimg::log_threshold = zimg::THRESHOLD_DEFAULT; }

  // One string per OutputString call, in order, so a test can check how the text was split as well
  // as what it says.
  std::vector<std::u16string> calls() const { return fw.conout_calls(); }

  FakeFirmware fw;
};

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

// Widens each byte to one unit. The loop variable is unsigned char because a signed one would
// extend the sign: byte 0xC3 must become 0x00C3, not 0xFFC3.
std::u16string latin1(const std::string &s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

// --- UTF-8 to UTF-16 --------------------------------------------------------------------------

TEST_F(Console, Utf8IsDecodedAndMalformedBytesShowAsLatin1) {
  struct Case { std::string text; std::u16string expected; };
  // The valid rows sit at the edges of each sequence length: U+07FF is the last two-byte
  // character, U+0800 the first of three bytes, U+10000 the first that needs a pair. For U+1F600,
  // taking off 0x10000 leaves 0xF600, whose top ten bits 0x3D give 0xD83D and low ten bits 0x200
  // give 0xDE00. The last row is written as two literals because a hex escape takes every hex
  // digit that follows it.
  const Case cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA9", units({0x00E9})},
      {"\xDF\xBF", units({0x07FF})},
      {"\xE0\xA0\x80", units({0x0800})},
      {"\xF0\x9F\x98\x80", units({0xD83D, 0xDE00})},
      {"\xF0\x90\x80\x80", units({0xD800, 0xDC00})},
      {"\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF})},
      {"\xEF\xBF\xBF", units({0xFFFF})},
      {"\xED\x9F\xBF", units({0xD7FF})},
      // overlong, surrogate and beyond U+10FFFF: one unit per byte
      {"\xC1\xBF", units({0x00C1, 0x00BF})},
      {"\xC0\x80", units({0x00C0, 0x0080})},
      {"\xE0\x80\x80", units({0x00E0, 0x0080, 0x0080})},
      {"\xF0\x8F\xBF\xBF", units({0x00F0, 0x008F, 0x00BF, 0x00BF})},
      {"\xED\xA0\x80", units({0x00ED, 0x00A0, 0x0080})},
      {"\xF4\x90\x80\x80", units({0x00F4, 0x0090, 0x0080, 0x0080})},
      // cut short, stray continuation bytes, leads with 1 or 5+ leading ones
      {"\xC3", units({0x00C3})},
      {"\xE2\x82", units({0x00E2, 0x0082})},
      {"\xC3x", units({0x00C3, 'x'})},
      {"\xE2\x82\xC3\xA9", units({0x00E2, 0x0082, 0x00E9})},
      {"\x80", units({0x0080})},
      {"\xFF", units({0x00FF})},
      {"\xF8\x88\x80\x80\x80", units({0x00F8, 0x0088, 0x0080, 0x0080, 0x0080})},
      {"\xBF\xC3\xA9", units({0x00BF, 0x00E9})},
      // line ends
      {"a\nb", units({'a', '\r', '\n', 'b'})},
      {"\r\n", units({'\r', '\r', '\n'})},
      {"\n\n", units({'\r', '\n', '\r', '\n'})},
      {"\x01" "8", units({0x0001, '8'})},
  };
  for (const Case &c : cases) {
    // The fake is shared by all rows, so the calls of the previous row must be dropped first.
    fw.clear_conout();
    conout_write_utf8(c.text.c_str());
    // Each text here is short enough for a single piece. The assertion also has to stop the test
    // before calls()[0] is read from an empty list.
    ASSERT_EQ(calls().size(), 1u) << c.text;
    EXPECT_EQ(calls()[0], c.expected) << c.text;
  }
}

TEST_F(Console, EmptyTextWritesNothing) {
  // No call at all is expected, not a call with an empty string.
  conout_write_utf8("");
  EXPECT_TRUE(calls().empty());
}

// Pieces of at most 127 units: flushed once 126 are buffered, and a character (CR LF or a
// surrogate pair) is never split across pieces.
TEST_F(Console, TextGoesOutInPiecesOfAtMost127Units) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case { std::string text; std::vector<size_t> sizes; };
  // With 125 units buffered the limit of 126 is not reached, so a two-unit character still fits
  // and makes a piece of 127. With 124 buffered the same character lands exactly on 126 and the
  // piece goes out. A hundred line feeds become 200 units: 63 pairs fill 126, and the other 37
  // pairs make the last 74.
  const Case cases[] = {
      {std::string(126, 'a'), {126}},
      {std::string(127, 'a'), {126, 1}},
      {std::string(300, 'a'), {126, 126, 48}},
      {std::string(252, 'a'), {126, 126}},
      {std::string(125, 'a') + "\n", {127}},
      {std::string(125, 'a') + "\nb", {127, 1}},
      {std::string(124, 'a') + "\n", {126}},
      {std::string(125, 'a') + emoji + "b", {127, 1}},
      {std::string(124, 'a') + emoji + "b", {126, 1}},
      {std::string(100, '\n'), {126, 74}},
  };
  for (const Case &c : cases) {
    fw.clear_conout();
    conout_write_utf8(c.text.c_str());
    std::vector<size_t> sizes;
    std::u16string joined;
    for (const std::u16string &piece : calls()) {
      sizes.push_back(piece.size());
      joined += piece;
    }
    // The sizes prove where the cuts fall and the joined text proves that nothing was lost or
    // repeated at a cut. Neither check covers the other.
    EXPECT_EQ(sizes, c.sizes) << c.text.size() << " bytes";
    std::u16string expected;
    // Bytes of the emoji match neither branch and are skipped here; the pair is put in afterwards.
    for (char ch : c.text) {
      if (ch == '\n') expected += u"\r\n";
      else if (ch == 'a' || ch == 'b') expected.push_back(static_cast<char16_t>(ch));
    }
    // Both emoji rows end in a single 'b' right after the emoji, so the pair belongs just before
    // the last unit.
    if (c.text.find(emoji) != std::string::npos) expected.insert(expected.size() - 1, units({0xD83D, 0xDE00}));
    EXPECT_EQ(joined, expected) << c.text.size() << " bytes";
  }
}

TEST_F(Console, Utf16WriteReturnsTheFirmwareStatus) {
  // The 1 selects the first OutputString call; the second goes through and returns success.
  fw.fail_call("OutputString", 1, zimg::EFI_DEVICE_ERROR);
  EXPECT_EQ(zimg::conout_write_utf16(u"lost"), zimg::EFI_DEVICE_ERROR);
  EXPECT_EQ(zimg::conout_write_utf16(u"kept"), zimg::EFI_SUCCESS);
  ASSERT_FALSE(calls().empty());
  // Only the last call is compared, so the test holds whether or not the fake records the refused
  // one.
  EXPECT_EQ(calls().back(), u"kept");
}

// A refused piece is lost, the rest of the text still goes out.
TEST_F(Console, RefusedPieceDoesNotStopTheRest) {
  fw.fail_call("OutputString", 1, zimg::EFI_DEVICE_ERROR);
  // The 126 letters fill exactly one piece, which leaves "tail" as a piece of its own.
  conout_write_utf8((std::string(126, 'a') + "tail").c_str());
  ASSERT_FALSE(calls().empty());
  EXPECT_EQ(calls().back(), u"tail");
  // Two calls in total also means that the refused piece was not tried again.
  EXPECT_EQ(fw.count("OutputString"), 2u);
}

// --- the levelled log -------------------------------------------------------------------------

TEST_F(Console, LevelAndThresholdDecideWhatIsShown) {
  // The result counts the formatted bytes after the severity marker. It leaves out the "EFI stub:
  // " prefix and the added carriage return: "info\n" gives 5 although the console receives six
  // units after the prefix.
  struct Case {
    int32_t threshold;
    const char *fmt;
    std::vector<std::u16string> expected;
    int result;
  };
  const std::u16string prefix = u"EFI stub: ";
  // A marked message is shown when its digit is below the threshold: level 7 appears at 8 and is
  // hidden at 7, and level 0 needs at least 1. Hidden messages return 0. Unmarked and continuation
  // text ignores the threshold and gets no prefix. A 0x01 followed by something that is not a
  // marker, such as '8' or 'x', is printed as ordinary text.
  const Case cases[] = {
      {5, SEVERITY_ERROR "ERROR: efi_get_random_bytes() failed (0x%lx)\n",
       {prefix, u"ERROR: efi_get_random_bytes() failed (0x8000000000000003)\r\n"}, 58},
      {5, SEVERITY_WARNING "WARNING: w\n", {prefix, u"WARNING: w\r\n"}, 11},
      {5, SEVERITY_INFO "info\n", {}, 0},
      {10, SEVERITY_INFO "info\n", {prefix, u"info\r\n"}, 5},
      {3, SEVERITY_ERROR "ERROR: e\n", {}, 0},
      {3, SEVERITY_WARNING "WARNING: w\n", {}, 0},
      {3, "plain\n", {u"plain\r\n"}, 6},
      {0, "plain", {u"plain"}, 5},
      {8, "\x01" "7seven", {prefix, u"seven"}, 5},
      {7, "\x01" "7seven", {}, 0},
      {1, "\x01" "0zero", {prefix, u"zero"}, 4},
      {0, "\x01" "0zero", {}, 0},
      {0, "\x01" "8text", {units({0x0001, '8', 't', 'e', 'x', 't'})}, 6},
      {0, SEVERITY_CONTINUATION "more", {u"more"}, 4},
      {10, SEVERITY_CONTINUATION "more", {u"more"}, 4},
      {5, "\x01" "xy", {units({0x0001, 'x', 'y'})}, 3},
      {5, "\x01", {units({0x0001})}, 1},
      {5, SEVERITY_ERROR "", {prefix}, 0},
  };
  for (const Case &c : cases) {
    fw.clear_conout();
    zimg::log_threshold = c.threshold;
    // The argument is passed for every row, but only the first format has a directive that reads
    // it.
    EXPECT_EQ(log_emit(c.fmt, 0x8000000000000003ull), c.result) << c.fmt << " at " << c.threshold;
    EXPECT_EQ(calls(), c.expected) << c.fmt << " at " << c.threshold;
  }
}

TEST_F(Console, DefaultThresholdShowsErrorsAndWarningsOnly) {
  // The number is spelled out so that a change of the default is noticed here.
  EXPECT_EQ(zimg::log_threshold, 5);
  EXPECT_EQ(log_emit(SEVERITY_INFO "hidden %d\n", 1), 0);
  EXPECT_EQ(log_emit(SEVERITY_WARNING "WARNING: %s\n", "shown"), 15);
  EXPECT_EQ(fw.conout_text(), "EFI stub: WARNING: shown\r\n");
}

TEST_F(Console, LongMessagesAreCutAt255Bytes) {
  struct Case { size_t length; int result; bool truncated; };
  const Case cases[] = {{254, 254, false}, {255, 255, false}, {256, -1, true}, {400, -1, true}};
  for (const Case &c : cases) {
    fw.clear_conout();
    // The format adds one '!' after the text, so the whole message is c.length bytes.
    std::string text(c.length - 1, 'x');
    // The visible text is formatted, so its length comes from a directive.
    EXPECT_EQ(log_emit(SEVERITY_ERROR "%s!", text.c_str()), c.result) << c.length;
    // At 256 bytes the 255 letters fill the limit and the '!' is what gets lost. The notice is
    // then added on top of the 255 bytes, not fitted inside them.
    std::string shown = "EFI stub: " + (text + "!").substr(0, 255);
    if (c.truncated) shown += "[Message truncated]\r\n";
    EXPECT_EQ(fw.conout_text(), shown) << c.length;
    if (c.truncated) {
      ASSERT_FALSE(calls().empty());
      // The notice arrives as a call of its own, not joined to the end of the cut text.
      EXPECT_EQ(calls().back(), u"[Message truncated]\r\n");
    }
  }
}

// The cut is by bytes: a multi-byte character at the edge shows as its Latin-1 leftovers.
TEST_F(Console, CutThroughACharacterShowsItsBytes) {
  // 254 letters and a two-byte character make 256 bytes. The cut at 255 keeps 0xC3 without its
  // continuation byte, and the writer shows such a lone lead as U+00C3.
  std::string text(254, 'y');
  EXPECT_EQ(log_emit("%s\xC3\xA9", text.c_str()), -1);
  std::u16string joined;
  for (const std::u16string &piece : calls()) joined += piece;
  EXPECT_EQ(joined, latin1(text) + units({0x00C3}) + u"[Message truncated]\r\n");
}

}  // namespace
