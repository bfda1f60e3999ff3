// The measurement fakes' event-log answers, which the event-log table code relies on: each
// format answers what was set, unknown formats and injected faults write nothing.
#include "tests/fakefw/fake_tcg.h"

#include <gtest/gtest.h>

namespace {

using namespace fakefw;

struct LogCall {
  EFI_STATUS status;
  EFI_PHYSICAL_ADDRESS location, last;
  BOOLEAN truncated;
};

// The outputs start with values that no answer in this test uses, so an output the fake did not
// write can be recognised.
template <class Protocol> LogCall ask(Protocol *p, uint32_t format) {
  LogCall c{0, 0x1111, 0x2222, 7};
  c.status = p->GetEventLog(p, format, &c.location, &c.last, &c.truncated);
  return c;
}

// Works on either fake, since both offer the same base class and a protocol() with a GetEventLog
// of the same shape.
template <class Fake> void check_event_log(FakeFirmware &fw, Fake &fake, const char *fault) {
  fake.set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, {EFI_SUCCESS, 0x4000, 0x4100, 1});
  fake.set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, {EFI_NOT_FOUND, 0, 0, 0});

  LogCall tcg2 = ask(fake.protocol(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(tcg2.status, EFI_SUCCESS);
  EXPECT_EQ(tcg2.location, 0x4000u);
  EXPECT_EQ(tcg2.last, 0x4100u);
  EXPECT_EQ(tcg2.truncated, 1);

  EXPECT_EQ(ask(fake.protocol(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2).status, EFI_NOT_FOUND);

  // No answer was set for format 8, so the location must keep its starting value.
  LogCall unknown = ask(fake.protocol(), 0x8);
  EXPECT_EQ(unknown.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(unknown.location, 0x1111u);

  // Occurrence 0 fails each later call of this name, so this step comes last.
  fw.fail_call(fault, 0, EFI_DEVICE_ERROR);
  LogCall failed = ask(fake.protocol(), EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(failed.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(failed.location, 0x1111u);
  EXPECT_EQ(failed.truncated, 7);

  // One entry for each of the four asks, in order, with the unknown format and the injected
  // failure included.
  EXPECT_EQ(fake.log_requests(), (std::vector<uint32_t>{2, 1, 8, 2}));
  EXPECT_EQ(fw.count(fault), 4u);
}

// Each protocol gets its own firmware in its own scope, so the fault rule and call counts of the
// first cannot reach the second.
TEST(FakeMeasurement, EventLogAnswersPerFormat) {
  {
    FakeFirmware fw;
    FakeTcg2 tcg2(fw);
    check_event_log(fw, tcg2, "TCG2.GetEventLog");
  }
  {
    FakeFirmware fw;
    FakeCcMeasurement cc(fw);
    check_event_log(fw, cc, "CC.GetEventLog");
  }
}

}  // namespace
