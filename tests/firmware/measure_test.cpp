// Tagged-event measurement: the record each protocol receives byte for byte, which protocol
// is used, and every failure (warning text, status, nothing left allocated).
#include "firmware/measure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_tcg.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;
using Bytes = std::vector<uint8_t>;

// Appends the low byte first by shifting, so the result does not depend on the byte order of the
// machine running the test: 14 in four bytes is 0E 00 00 00.
void le(Bytes &b, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The tagged event as the log's readers expect it, from its field values.
Bytes expected_record(uint32_t index, uint32_t tag, const std::string &text) {
  // The text size includes the NUL. The fixed fields take 4 + 4 + 2 + 4 + 4 + 4 + 4 = 26 bytes, so
  // "Tarpo initrd" with 12 letters makes 26 + 13 = 39. HeaderSize covers only the fields from
  // itself to EventType: 4 + 2 + 4 + 4 = 14.
  uint32_t text_size = static_cast<uint32_t>(text.size() + 1);
  Bytes b;
  le(b, 26 + text_size, 4);  // Size
  le(b, 14, 4);              // HeaderSize
  le(b, 1, 2);               // HeaderVersion
  le(b, index, 4);           // PCRIndex / MrIndex
  le(b, 6, 4);               // EventType: EV_EVENT_TAG
  le(b, tag, 4);
  le(b, text_size, 4);
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

// The record size is written out as a number, as a check that does not rely on the sum in
// expected_record.
struct EventKind {
  int event;
  uint32_t tag;
  const char *text;
  size_t record_size;
};
const EventKind EVENTS[] = {
    {MEASURE_EVENT_RAMDISK, 0x8F3B22EC, "Tarpo initrd", 39},
    {MEASURE_EVENT_LOAD_OPTIONS, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions", 52},
};

// The console's text without the carriage returns the writer adds before each line feed.
std::string console_lines(const fakefw::FakeFirmware &f) {
  std::string text = f.conout_text();
  std::erase(text, '\r');
  return text;
}

// Installs the fake table before the test body runs, because the measuring code reaches the
// firmware through the current table.
class MeasureTest : public ::testing::Test {
 protected:
  MeasureTest() { fw.install_as_current_table(); }
  // Called at the end of a test, when every pool allocation must have been released and the fake
  // must have recorded no fault.
  void expect_clean() {
    EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
    EXPECT_TRUE(fw.faults().empty());
  }
  fakefw::FakeFirmware fw;
  fakefw::LoaderOptionsGuard guard;
  // Contains zero bytes and has an odd length, so code that treated it as text or as 16-bit units
  // would get it wrong.
  const Bytes data{'h', 0, 'i', 0, 0xff, 0x7f, 3};
};

TEST_F(MeasureTest, Tcg2ReceivesTheTaggedRecordAndTheCallersBytes) {
  fakefw::FakeTcg2 tcg2(fw);
  // Both kinds go through one fake, whose events add up; the newest is at the back and the total
  // is checked after the loop.
  for (const EventKind &k : EVENTS) {
    ASSERT_EQ(measure_buffer(data.data(), data.size(), k.event), EFI_SUCCESS) << k.text;
    ASSERT_FALSE(tcg2.events().empty());
    const fakefw::MeasuredEvent &e = tcg2.events().back();
    EXPECT_EQ(e.flags, 0u);
    // The protocol must be given the caller's own buffer, not a copy of it.
    EXPECT_EQ(e.data_address, reinterpret_cast<uintptr_t>(data.data()));
    EXPECT_EQ(e.data_length, data.size());
    EXPECT_EQ(e.data, data);
    EXPECT_EQ(e.record.size(), k.record_size);
    EXPECT_EQ(e.record, expected_record(9, k.tag, k.text)) << k.text;
  }
  EXPECT_EQ(tcg2.events().size(), 2u);
  EXPECT_TRUE(fw.conout_text().empty());
  expect_clean();
}

TEST_F(MeasureTest, CcProtocolLogsUnderTheMappedRegister) {
  fakefw::FakeCcMeasurement cc(fw);
  // Deliberately different from 9, so the record shows whether the mapped index or the original
  // one was written.
  cc.set_mr_index(3);
  for (const EventKind &k : EVENTS) {
    ASSERT_EQ(measure_buffer(data.data(), data.size(), k.event), EFI_SUCCESS) << k.text;
    ASSERT_FALSE(cc.events().empty());
    EXPECT_EQ(cc.events().back().record, expected_record(3, k.tag, k.text)) << k.text;
    EXPECT_EQ(cc.events().back().data, data);
    EXPECT_EQ(cc.events().back().flags, 0u);
  }
  // Each measurement asks for the mapping of register 9 again; the answer is not kept between
  // calls.
  EXPECT_EQ(cc.mapped_pcrs(), (std::vector<uint32_t>{9, 9}));
  expect_clean();
}

TEST_F(MeasureTest, Tcg2IsPreferredWhenBothExist) {
  // The other protocol is created first, so TCG2 does not win merely by being the first one
  // present.
  fakefw::FakeCcMeasurement cc(fw);
  fakefw::FakeTcg2 tcg2(fw);
  ASSERT_EQ(measure_buffer(data.data(), data.size(), MEASURE_EVENT_RAMDISK), EFI_SUCCESS);
  EXPECT_EQ(tcg2.events().size(), 1u);
  EXPECT_TRUE(cc.events().empty());
  EXPECT_TRUE(cc.mapped_pcrs().empty());
}

TEST_F(MeasureTest, WithoutAProtocolNothingHappensSilently) {
  // Even the debug threshold must show nothing, since a machine without either protocol is not
  // treated as a failure.
  for (int32_t threshold : {THRESHOLD_QUIET, THRESHOLD_DEFAULT, THRESHOLD_DEBUG}) {
    log_threshold = threshold;
    EXPECT_EQ(measure_buffer(data.data(), data.size(), MEASURE_EVENT_LOAD_OPTIONS),
              EFI_UNSUPPORTED);
  }
  EXPECT_TRUE(fw.conout_text().empty());
  EXPECT_EQ(fw.count("AllocatePool"), 0u);
  // Three thresholds times two protocols.
  EXPECT_EQ(fw.count("LocateProtocol"), 6u);  // both protocols asked for, every time
  expect_clean();
}

TEST_F(MeasureTest, FailuresWarnReturnTheStatusAndFreeTheRecord) {
  // The pools column counts attempts, so a refused allocation is 1 as well. It is 0 only where the
  // register mapping fails, because that comes before the record is allocated.
  const struct {
    bool cc;
    const char *service;
    int event;
    EFI_STATUS status;
    size_t pools;  // AllocatePool calls made
  } cases[] = {
      {false, "TCG2.HashLogExtendEvent", MEASURE_EVENT_RAMDISK, EFI_DEVICE_ERROR, 1},
      {false, "AllocatePool", MEASURE_EVENT_LOAD_OPTIONS, EFI_OUT_OF_RESOURCES, 1},
      {true, "CC.MapPcrToMrIndex", MEASURE_EVENT_RAMDISK, EFI_INVALID_PARAMETER, 0},
      {true, "CC.HashLogExtendEvent", MEASURE_EVENT_LOAD_OPTIONS, EFI_DEVICE_ERROR, 1},
      {true, "AllocatePool", MEASURE_EVENT_RAMDISK, EFI_OUT_OF_RESOURCES, 1},
  };
  for (const auto &c : cases) {
    // A new firmware for each row, so call counts and planned failures start from zero. It is
    // declared before the protocol fakes that refer to it and is therefore destroyed after them.
    fakefw::FakeFirmware f;
    f.install_as_current_table();
    std::unique_ptr<fakefw::FakeTcg2> tcg2;
    std::unique_ptr<fakefw::FakeCcMeasurement> cc;
    if (c.cc) cc = std::make_unique<fakefw::FakeCcMeasurement>(f);
    else tcg2 = std::make_unique<fakefw::FakeTcg2>(f);
    f.fail_call(c.service, 1, c.status);
    EXPECT_EQ(measure_buffer(data.data(), data.size(), c.event), c.status) << c.service;
    char expected[96];
    snprintf(expected, sizeof expected, "WARNING: Failed to measure data for event %d: 0x%llx\n",
             c.event, static_cast<unsigned long long>(c.status));
    // Searched for rather than compared whole, because the log puts its prefix in front of the
    // warning.
    EXPECT_NE(console_lines(f).find(expected), std::string::npos)
        << c.service << ": " << console_lines(f);
    EXPECT_EQ(f.count("AllocatePool"), c.pools) << c.service;
    EXPECT_TRUE(f.outstanding().empty()) << c.service << ": " << f.describe_outstanding();
    EXPECT_TRUE(f.faults().empty()) << c.service;
  }
  // Each row installed a table that is gone by now, so the fixture's own has to be made current
  // again.
  fw.install_as_current_table();
}

// Only the two templates exist: another event number would read a template past the table.
TEST_F(MeasureTest, UnknownEventNumbersAreRefusedBeforeAnything) {
  fakefw::FakeTcg2 tcg2(fw);
  // One below the table, the first number past its end, and one far outside.
  for (int event : {-1, 2, 1000}) {
    EXPECT_EQ(measure_buffer(data.data(), data.size(), event), EFI_INVALID_PARAMETER) << event;
  }
  EXPECT_TRUE(tcg2.events().empty());
  // Not even a protocol lookup may happen before the number is checked.
  EXPECT_TRUE(fw.calls().empty());
  EXPECT_TRUE(fw.conout_text().empty());
  expect_clean();
}

TEST_F(MeasureTest, WarningIsHiddenWhenQuiet) {
  fakefw::FakeTcg2 tcg2(fw);
  tcg2.set_hash_status(EFI_DEVICE_ERROR);
  log_threshold = THRESHOLD_QUIET;
  // The threshold hides only the text; the caller still gets the error status.
  EXPECT_EQ(measure_buffer(data.data(), data.size(), MEASURE_EVENT_RAMDISK), EFI_DEVICE_ERROR);
  EXPECT_TRUE(fw.conout_text().empty());
  expect_clean();
}

}  // namespace
