// The two measurement protocols for the fake firmware: EFI_TCG2_PROTOCOL and
// EFI_CC_MEASUREMENT_PROTOCOL. Each is optional: constructing the object installs the protocol
// on a handle of its own, and the object must outlive every use by the stub.
//
// Both record every HashLogExtendEvent (flags, data address and length, a copy of the hashed
// bytes and of the event record, whose first u32 gives its size) and answer GetEventLog per
// log format from a settable table (formats never set answer EFI_INVALID_PARAMETER, the
// outputs untouched). Faults come through FakeFirmware::enter with the names
//   "TCG2.HashLogExtendEvent", "TCG2.GetEventLog",
//   "CC.HashLogExtendEvent", "CC.GetEventLog", "CC.MapPcrToMrIndex".
// A failed call records nothing beyond the call itself and writes no output.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

struct MeasuredEvent {
  uint64_t flags;
  uint64_t data_address;
  uint64_t data_length;
  std::vector<uint8_t> data;    // the hashed bytes, copied at the call
  std::vector<uint8_t> record;  // the event record, Size bytes as its first u32 says
};

// What GetEventLog answers for one log format.
struct EventLogAnswer {
  EFI_STATUS status = EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
};

// The part both protocols share: event recording and the event-log answers.
class FakeMeasurementLog {
 public:
  void set_event_log(uint32_t format, const EventLogAnswer &answer) { logs_[format] = answer; }
  // Status answered by HashLogExtendEvent after a successful record (EFI_SUCCESS by default);
  // lets a test fail the service without the fault machinery.
  void set_hash_status(EFI_STATUS status) { hash_status_ = status; }
  const std::vector<MeasuredEvent> &events() const { return events_; }
  // The formats GetEventLog was asked for, in order (failed calls included).
  const std::vector<uint32_t> &log_requests() const { return log_requests_; }

 protected:
  EFI_STATUS hash(const char *fault, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                  uint64_t length, const void *event);
  EFI_STATUS event_log(const char *fault, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                       EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);

 private:
  std::map<uint32_t, EventLogAnswer> logs_;
  std::vector<MeasuredEvent> events_;
  std::vector<uint32_t> log_requests_;
  EFI_STATUS hash_status_ = EFI_SUCCESS;
};

class FakeTcg2 : public FakeMeasurementLog {
 public:
  explicit FakeTcg2(FakeFirmware &fw);
  FakeTcg2(const FakeTcg2 &) = delete;
  FakeTcg2 &operator=(const FakeTcg2 &) = delete;
  EFI_TCG2_PROTOCOL *protocol() { return &shell_.protocol; }

 private:
  struct Shell {
    EFI_TCG2_PROTOCOL protocol;  // first, so This leads back to the object
    FakeTcg2 *self;
  };
  static FakeTcg2 &from(EFI_TCG2_PROTOCOL *This);
  static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL *This, uint32_t format,
                                  EFI_PHYSICAL_ADDRESS *location,
                                  EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
  static EFI_STATUS hash_log_extend(EFI_TCG2_PROTOCOL *This, uint64_t flags,
                                    EFI_PHYSICAL_ADDRESS data, uint64_t length, void *event);
  Shell shell_;
};

class FakeCcMeasurement : public FakeMeasurementLog {
 public:
  explicit FakeCcMeasurement(FakeFirmware &fw);
  FakeCcMeasurement(const FakeCcMeasurement &) = delete;
  FakeCcMeasurement &operator=(const FakeCcMeasurement &) = delete;
  EFI_CC_MEASUREMENT_PROTOCOL *protocol() { return &shell_.protocol; }

  // MapPcrToMrIndex answers `mr_index` for every PCR (2 by default).
  void set_mr_index(uint32_t mr_index) { mr_index_ = mr_index; }
  // The PCRs MapPcrToMrIndex was asked about, in order.
  const std::vector<uint32_t> &mapped_pcrs() const { return mapped_pcrs_; }

 private:
  struct Shell {
    EFI_CC_MEASUREMENT_PROTOCOL protocol;  // first, so This leads back to the object
    FakeCcMeasurement *self;
  };
  static FakeCcMeasurement &from(EFI_CC_MEASUREMENT_PROTOCOL *This);
  static EFI_STATUS get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t format,
                                  EFI_PHYSICAL_ADDRESS *location,
                                  EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
  static EFI_STATUS hash_log_extend(EFI_CC_MEASUREMENT_PROTOCOL *This, uint64_t flags,
                                    EFI_PHYSICAL_ADDRESS data, uint64_t length, void *event);
  static EFI_STATUS map_pcr(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t pcr, uint32_t *mr);
  Shell shell_;
  uint32_t mr_index_ = 2;
  std::vector<uint32_t> mapped_pcrs_;
};

}  // namespace fakefw
