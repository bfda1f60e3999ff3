// The command line from the load options: the UTF-8 bytes of the first line, where an
// over-long line is cut, what is measured, when the built-in line is read, and the failures.
#include "boot/cmdline_fetch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/options.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/measure.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_tcg.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;
using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

// Each unit goes out low byte first, so U+20AC becomes AC 20. Surrogate halves pass through one
// unit at a time, which lets the cases hold ill-formed text. A NUL inside the string is kept too,
// because the loop follows the string's length.
Bytes utf16le(const std::u16string &text) {
  Bytes b;
  for (char16_t u : text) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}

// Drops the carriage returns, so expected messages can be written with a plain line feed.
std::string console_lines(const fakefw::FakeFirmware &f) {
  std::string text = f.conout_text();
  std::erase(text, '\r');
  return text;
}

std::string too_long(int length) {
  return "ERROR: Command line is too long: truncated to " + std::to_string(length) + " bytes\n";
}

// A marker that is compared and is not null, so a test can tell "out was never written" from "out
// was set to null".
char *const UNTOUCHED = reinterpret_cast<char *>(0x5a5a5a5a);

// A fetch from these options on a firmware of its own; nullptr when it did not succeed.
char *fetch_on(fakefw::FakeFirmware &f, const std::u16string &options) {
  // The fetch reaches the firmware through the current table, so this case's own firmware has to
  // be made current before the call.
  f.install_as_current_table();
  Bytes raw = utf16le(options);
  f.set_load_options(raw.data(), static_cast<uint32_t>(raw.size()));
  char *out = UNTOUCHED;
  EFI_STATUS status = cmdline_fetch(f.loaded_image(), &out);
  // gtest's ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
  // passed on as nullptr, which the callers assert on before reading the line.
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_NE(out, UNTOUCHED);
  return status == EFI_SUCCESS && out != UNTOUCHED ? out : nullptr;
}

// gtest builds a new fixture for each test, so pool blocks and call counts on fw start afresh.
// Tests that loop over cases with a firmware of their own must make fw current again at the end.
class CmdlineFetchTest : public ::testing::Test {
 protected:
  CmdlineFetchTest() { fw.install_as_current_table(); }

  // Resets line first, so a pointer left by an earlier fetch cannot pass for a result of this one.
  // It does not free that earlier line: a test that fetches repeatedly and counts blocks has to
  // call FreePool itself.
  EFI_STATUS fetch(const Bytes &options) {
    fw.set_load_options(options.data(), static_cast<uint32_t>(options.size()));
    line = UNTOUCHED;
    return cmdline_fetch(fw.loaded_image(), &line);
  }
  EFI_STATUS fetch(const std::u16string &text) { return fetch(utf16le(text)); }

  // Reads up to the first NUL, so it needs a line that was really written. The marker is turned
  // into text instead of being followed.
  std::string line_text() const { return line == UNTOUCHED ? "<none>" : std::string(line); }
  // The pool blocks still held: after a successful fetch only the line's.
  std::vector<uint64_t> pool_sizes() const {
    std::vector<uint64_t> sizes;
    for (const auto &a : fw.outstanding())
      if (a.pool) sizes.push_back(a.size);
    return sizes;
  }

  fakefw::FakeFirmware fw;
  fakefw::LoaderOptionsGuard guard;
  char *line = UNTOUCHED;
};

// The block is the UTF-8 length plus one for the NUL: "abc def" takes 7 + 1 = 8. Only a NUL or a
// line feed ends the line, so the carriage return in "a b\r" stays and makes 4 + 1 = 5. An
// unpaired surrogate becomes the three bytes EF BF BD, giving 3 + 1 + 1 = 5 with the letter after
// it.
TEST_F(CmdlineFetchTest, FirstLineBecomesUtf8InABlockOfItsCountedSize) {
  const struct {
    std::u16string options;
    std::string line;
    uint64_t block;
  } cases[] = {
      {u"", "", 1},
      {u"abc def\0more"s, "abc def", 8},
      {u"a b\r\nsecond", "a b\r", 5},
      {u"\"x y\"  nokaslr=1 ", "\"x y\"  nokaslr=1 ", 18},
      {u"\u00e9", "\xC3\xA9", 3},
      {u"\u20ac!", "\xE2\x82\xAC!", 5},
      {u"\U0001F600", "\xF0\x9F\x98\x80", 5},
      {u"\u00a0", "\xC2\xA0", 3},
      {{0xDC00, 'z'}, "\xEF\xBF\xBDz", 5},  // a lone low surrogate
      {{0xD800, 'x'}, "\xEF\xBF\xBDx", 5},  // a high surrogate before a letter
      {{'a', 0xD800}, "a", 2},              // a high surrogate at the very end is dropped
      // Before a NUL or line feed it is counted but not written: three bytes short.
      {{'a', 0xD800, 0, 'b'}, "a", 5},
      {{'a', 0xD800, '\n', 'b'}, "a", 5},
  };
  for (const auto &c : cases) {
    fakefw::FakeFirmware f;
    char *out = fetch_on(f, c.options);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.line);
    // Exactly one block may be left, and it must be the line itself: whatever else the fetch
    // allocated on the way has to be freed by now.
    std::vector<fakefw::Allocation> held = f.outstanding();
    ASSERT_EQ(held.size(), 1u) << f.describe_outstanding();
    EXPECT_EQ(held[0].address, reinterpret_cast<uintptr_t>(out));
    EXPECT_EQ(held[0].size, c.block) << c.line;
    EXPECT_EQ(held[0].type, static_cast<uint32_t>(EfiLoaderData));
    EXPECT_TRUE(f.conout_text().empty()) << f.conout_text();
  }
  // The table last pointed at a firmware that was destroyed with its loop iteration, so it is
  // given back to the fixture's, which lives until the test is over.
  fw.install_as_current_table();
}

// The event must hold the raw bytes as they came, including what lies behind the NUL or line feed
// that ends the line. Five bytes make two whole units and one spare byte: the line is "ab", but
// all five are in the event.
TEST_F(CmdlineFetchTest, MeasurementCoversEveryRawByteBeforeConversion) {
  fakefw::FakeTcg2 tcg2(fw);
  const struct {
    Bytes raw;
    std::string line;
  } cases[] = {
      {utf16le(u"abc def\0more"s), "abc def"},
      {{'a', 0, 'b', 0, 'c'}, "ab"},  // an odd size: the last byte is measured, never read
      {{'x'}, ""},
      {utf16le(u"one\ntwo"), "one"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(fetch(c.raw), EFI_SUCCESS);
    EXPECT_EQ(line_text(), c.line);
    ASSERT_FALSE(tcg2.events().empty());
    const fakefw::MeasuredEvent &e = tcg2.events().back();
    EXPECT_EQ(e.data, c.raw) << c.line;
    // The bytes are measured where the loader left them, not from a copy or from the converted
    // line.
    EXPECT_EQ(e.data_address, reinterpret_cast<uintptr_t>(fw.loaded_image()->LoadOptions));
    ASSERT_EQ(e.record.size(), 52u);
    uint32_t tag;
    // Copied out because offset 18 is no multiple of 4, so a uint32_t pointer to it could be
    // misaligned. The size check above keeps the read inside the record.
    std::memcpy(&tag, e.record.data() + 18, 4);
    EXPECT_EQ(tag, MEASURE_TAG_LOAD_OPTIONS);
    boot_services()->FreePool(line);
  }
  // One event for each case. The loop looks only at the last event, so a second measurement in one
  // fetch would show up here alone.
  EXPECT_EQ(tcg2.events().size(), std::size(cases));
}

// The measurement comes before the line is made: a line that cannot be allocated leaves the
// options measured all the same.
TEST_F(CmdlineFetchTest, OptionsAreMeasuredEvenWhenTheLineCannotBeAllocated) {
  // With a measuring protocol present, the event record takes the first pool allocation and the
  // line the second. In the failure table further down there is none, and the line is the first.
  fakefw::FakeTcg2 tcg2(fw);
  fw.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);  // 1: the event record, 2: the line
  const Bytes raw = utf16le(u"nokaslr root=/dev/x");
  EXPECT_EQ(fetch(raw), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(line, UNTOUCHED);
  ASSERT_EQ(tcg2.events().size(), 1u);
  EXPECT_EQ(tcg2.events()[0].data, raw);
  // The event record has to be freed on this path as well, though the fetch gives up right after
  // it.
  EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
}

TEST_F(CmdlineFetchTest, NoLoadOptionsGiveAnEmptyLineAndNoMeasurement) {
  fakefw::FakeTcg2 tcg2(fw);
  ASSERT_EQ(fetch(Bytes{}), EFI_SUCCESS);
  EXPECT_EQ(line_text(), "");
  // Freed so that the pool check at the end sees the second line only, a single byte for the NUL.
  boot_services()->FreePool(line);
  // A size without any options behind it.
  fw.set_load_options(nullptr, 0);
  // Written straight into the protocol to make the size disagree with the null pointer. The
  // pointer decides: nothing is read or measured.
  fw.loaded_image()->LoadOptionsSize = 8;
  ASSERT_EQ(cmdline_fetch(fw.loaded_image(), &line), EFI_SUCCESS);
  EXPECT_EQ(line_text(), "");
  EXPECT_EQ(pool_sizes(), std::vector<uint64_t>{1});
  EXPECT_TRUE(tcg2.events().empty());
}

// The limit is 2,047 bytes of UTF-8 plus the NUL. A longer line ends before its last blank outside
// quotes, and that blank is dropped: "aaa  bbb..." keeps "aaa ", 4 bytes. Without such a blank
// nothing is kept. A tab counts as a blank, a no-break space does not, and an open quote hides the
// blanks behind it.
TEST_F(CmdlineFetchTest, OverLongLineIsCutAfterTheLastBlankOutsideQuotes) {
  const std::u16string a2047(2047, u'a');
  const struct {
    std::u16string options;
    std::u16string line;
    std::optional<int> reported;
  } cases[] = {
      {a2047, a2047, std::nullopt},
      {std::u16string(2045, u'a') + u"\u00e9", std::u16string(2045, u'a') + u"\u00e9",
       std::nullopt},
      {std::u16string(2048, u'a'), u"", 0},
      {std::u16string(3000, u'a'), u"", 0},
      {std::u16string(2046, u'a') + u"\u00e9", u"", 0},  // exactly 2,048 bytes
      {a2047 + u" bbb", a2047, 2047},
      {u"aaa  " + std::u16string(2100, u'b'), u"aaa ", 4},
      {u"x y \"" + std::u16string(1000, u'c') + u" " + std::u16string(1100, u'd'), u"x y", 3},
      {u"\"" + std::u16string(2100, u' '), u"", 0},
      {u"a " + std::u16string(2000, u'b') + u"\u00a0" + std::u16string(100, u'c'), u"a", 1},
      {u"a " + std::u16string(2044, u'b') + u"\U0001F600", u"a", 1},
      {std::u16string(1000, u'a') + u"\t" + std::u16string(400, u'\u20ac'),
       std::u16string(1000, u'a'), 1000},
      {u"a\u00e9 " + std::u16string(2100, u'z'), u"a\u00e9", 3},
  };
  for (const auto &c : cases) {
    fakefw::FakeFirmware f;
    char *out = fetch_on(f, c.options);
    ASSERT_NE(out, nullptr);
    std::string expected;
    for (char16_t u : c.line) {  // the expected lines hold at most two-byte characters
      if (u < 0x80) expected += static_cast<char>(u);
      else {
        // U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
        expected += static_cast<char>(0xC0 | (u >> 6));
        expected += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
    EXPECT_EQ(std::string(out), expected) << c.options.size() << " units";
    EXPECT_LE(std::strlen(out), 2047u);
    EXPECT_EQ(console_lines(f).find("ERROR: Command line is too long") != std::string::npos,
              c.reported.has_value());
    if (c.reported)
      EXPECT_NE(console_lines(f).find(too_long(*c.reported)), std::string::npos)
          << console_lines(f);
  }
  fw.install_as_current_table();
}

TEST_F(CmdlineFetchTest, CutMessageIsShownEvenWhenTheLineAsksForQuiet) {
  ASSERT_EQ(fetch(u"quiet " + std::u16string(2100, u'x')), EFI_SUCCESS);
  EXPECT_EQ(line_text(), "quiet");
  EXPECT_NE(console_lines(fw).find(too_long(5)), std::string::npos);
  // Shows that the option was parsed from the shortened line, and that the message came out all
  // the same.
  EXPECT_EQ(log_threshold, THRESHOLD_QUIET);
}

// A line of blanks is not empty, so the built-in line is left alone. "\nnokaslr" has an empty
// first line: the built-in line is read, and the option on the second line has no effect.
TEST_F(CmdlineFetchTest, OptionsAreAppliedAndTheBuiltInLineReadOnlyForAnEmptyLine) {
  const struct {
    std::u16string options;
    int kaslr;
    size_t pools;  // the line, the parser's copy, and one more when the built-in line is read
  } cases[] = {
      {u"nokaslr root=/dev/x", 1, 2},
      {u"   ", 0, 2},  // blanks are a line
      {u"", 0, 3},
      {u"\nnokaslr", 0, 3},
  };
  for (const auto &c : cases) {
    fakefw::FakeFirmware f;
    // The options are globals: without the reset, the kaslr_off set by the first case would still
    // be 1 in the next, which expects 0.
    fakefw::reset_loader_options();
    ASSERT_NE(fetch_on(f, c.options), nullptr);
    EXPECT_EQ(kaslr_off, c.kaslr);
    // Counts every call, including blocks freed since, while the next check counts what is still
    // held.
    EXPECT_EQ(f.count("AllocatePool"), c.pools) << f.count("AllocatePool");
    EXPECT_EQ(f.outstanding().size(), 1u) << f.describe_outstanding();
  }
  fw.install_as_current_table();
  // The built-in line is empty here, so the third allocation is the only trace of its being read.
  EXPECT_STREQ(BUILTIN_COMMAND_LINE, "");
}

TEST_F(CmdlineFetchTest, FailuresReportFreeTheLineAndLeaveOutAlone) {
  const struct {
    std::u16string options;
    int pool_call;  // which AllocatePool fails
    // These differ in the first row: when the line cannot be allocated, the caller gets
    // EFI_OUT_OF_RESOURCES whatever status the firmware gave.
    EFI_STATUS injected, result;
    const char *message;
  } cases[] = {
      {u"nokaslr", 1, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES,
       "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"},
      {u"nokaslr", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "ERROR: Failed to parse EFI load options\n"},
      {u"", 3, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "ERROR: Failed to parse built-in command line\n"},
  };
  for (const auto &c : cases) {
    fakefw::FakeFirmware f;
    f.install_as_current_table();
    fakefw::reset_loader_options();
    Bytes raw = utf16le(c.options);
    f.set_load_options(raw.data(), static_cast<uint32_t>(raw.size()));
    f.fail_call("AllocatePool", c.pool_call, c.injected);
    char *out = UNTOUCHED;
    EXPECT_EQ(cmdline_fetch(f.loaded_image(), &out), c.result) << c.message;
    EXPECT_EQ(out, UNTOUCHED);
    EXPECT_NE(console_lines(f).find(c.message), std::string::npos) << console_lines(f);
    // Stays 0 even in the rows that ask for nokaslr, as the fetch fails before the option is
    // applied.
    EXPECT_EQ(kaslr_off, 0);
    EXPECT_TRUE(f.outstanding().empty()) << f.describe_outstanding();
    EXPECT_TRUE(f.faults().empty());
  }
  fw.install_as_current_table();
}

// Any one firmware call failing: the boot either goes on with a line or gets a status and
// nothing allocated; a failed measurement never stops it. A FreePool that fails keeps its
// block: that one is the firmware's loss, not the stub's.
TEST_F(CmdlineFetchTest, EveryFailedCallLeavesASoundState) {
  fakefw::FakeTcg2 tcg2(fw);
  const Bytes raw = utf16le(u"quiet efi=novamap");
  // A run without failures, made to learn which firmware calls there are. The loop then repeats
  // the same fetch once for each of them, with that call failing.
  ASSERT_EQ(fetch(raw), EFI_SUCCESS);
  std::vector<std::string> failable;
  // CopyMem and SetMem return nothing in UEFI, so they have no status to fail with. The size check
  // below ties this list to the fake's own numbering; if they differed, failable[k] would name the
  // wrong call.
  for (const std::string &name : fw.calls())
    if (name != "CopyMem" && name != "SetMem") failable.push_back(name);
  ASSERT_EQ(failable.size(), fw.failable_count());
  for (size_t k = 0; k < failable.size(); ++k) {
    fakefw::FakeFirmware f;
    f.install_as_current_table();
    fakefw::FakeTcg2 t(f);
    fakefw::reset_loader_options();
    f.set_load_options(raw.data(), static_cast<uint32_t>(raw.size()));
    f.fail_call_index(k, EFI_DEVICE_ERROR);
    char *out = UNTOUCHED;
    EFI_STATUS st = cmdline_fetch(f.loaded_image(), &out);
    size_t kept = failable[k] == "FreePool" ? 1 : 0;
    SCOPED_TRACE(failable[k]);
    if (st == EFI_SUCCESS) {
      ASSERT_NE(out, UNTOUCHED) << k;
      EXPECT_STREQ(out, "quiet efi=novamap") << k;
      // Success has to mean that the options were applied too, not only that a line came back.
      EXPECT_EQ(virtual_map_off, 1) << k;
      EXPECT_EQ(f.outstanding().size(), 1 + kept) << k << ": " << f.describe_outstanding();
    } else {
      EXPECT_EQ(out, UNTOUCHED) << k;
      EXPECT_EQ(f.outstanding().size(), kept) << k << ": " << f.describe_outstanding();
    }
    EXPECT_TRUE(f.faults().empty()) << k;
  }
  fw.install_as_current_table();
}

}  // namespace
