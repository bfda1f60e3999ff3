/*
 * Records what the stub measures and answers its event-log queries, for both the TCG2 and the
 * confidential-computing protocol. The static callbacks of each protocol recover their object from
 * This and forward to the shared base class, passing the fault name that tells the two apart.
 * Events and requests collect in the object for the test to read afterwards, while the answers are
 * set by the test beforehand.
 */
#include "tests/fakefw/fake_tcg.h"

#include <cstring>

namespace fakefw {

namespace {
// Records bigger than this are not what the stub builds; copying them would only hide a bug.
constexpr uint32_t MAX_RECORD = 64 * 1024;
}  // namespace

// Checks come first and the event is stored last, so a rejected call leaves no event behind.
EFI_STATUS FakeMeasurementLog::hash(const char *fault, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                    uint64_t length, const void *event) {
  if (EFI_STATUS st = FakeFirmware::current().enter(fault)) return st;
  // Measuring zero bytes is allowed even at address 0.
  if (!event || (length != 0 && data == 0)) return EFI_INVALID_PARAMETER;
  uint32_t size;
  // Copied out because the record may not be aligned for a 32-bit read.
  std::memcpy(&size, event, sizeof size);
  // The size counts its own four bytes, so less than 4 cannot be right.
  if (size < 4 || size > MAX_RECORD) return EFI_INVALID_PARAMETER;
  MeasuredEvent e{flags, data, length, {}, {}};
  // The address is used as a host pointer, so all of data to data + length must be readable
  // memory.
  const auto *bytes = reinterpret_cast<const uint8_t *>(data);
  e.data.assign(bytes, bytes + length);
  const auto *rec = static_cast<const uint8_t *>(event);
  e.record.assign(rec, rec + size);
  events_.push_back(std::move(e));
  // A status set by the test is returned after the event is stored, so such a failing call still
  // appears in events().
  return hash_status_;
}

EFI_STATUS FakeMeasurementLog::event_log(const char *fault, uint32_t format,
                                         EFI_PHYSICAL_ADDRESS *location,
                                         EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
  // Logged ahead of the fault check, so injected failures are listed as well.
  log_requests_.push_back(format);
  if (EFI_STATUS st = FakeFirmware::current().enter(fault)) return st;
  auto it = logs_.find(format);
  if (it == logs_.end()) return EFI_INVALID_PARAMETER;
  // The outputs are filled from the answer even when its status is an error; only an injected
  // fault or an unset format leaves them alone. Null outputs are skipped.
  if (location) *location = it->second.location;
  if (last_entry) *last_entry = it->second.last_entry;
  if (truncated) *truncated = it->second.truncated;
  return it->second.status;
}

// Just GetEventLog and HashLogExtendEvent are provided. The other entries are null, so calling one
// of them would crash the test.
FakeTcg2::FakeTcg2(FakeFirmware &fw)
    : shell_{{nullptr, &get_event_log, &hash_log_extend, nullptr, nullptr, nullptr, nullptr},
             this} {
  fw.install_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &shell_.protocol);
}

FakeTcg2 &FakeTcg2::from(EFI_TCG2_PROTOCOL *This) { return *reinterpret_cast<Shell *>(This)->self; }

EFI_STATUS FakeTcg2::get_event_log(EFI_TCG2_PROTOCOL *This, uint32_t format,
                                   EFI_PHYSICAL_ADDRESS *location,
                                   EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
  return from(This).event_log("TCG2.GetEventLog", format, location, last_entry, truncated);
}

EFI_STATUS FakeTcg2::hash_log_extend(EFI_TCG2_PROTOCOL *This, uint64_t flags,
                                     EFI_PHYSICAL_ADDRESS data, uint64_t length, void *event) {
  return from(This).hash("TCG2.HashLogExtendEvent", flags, data, length, event);
}

// The first entry is null and must not be called.
FakeCcMeasurement::FakeCcMeasurement(FakeFirmware &fw)
    : shell_{{nullptr, &get_event_log, &hash_log_extend, &map_pcr}, this} {
  fw.install_protocol(fw.add_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &shell_.protocol);
}

FakeCcMeasurement &FakeCcMeasurement::from(EFI_CC_MEASUREMENT_PROTOCOL *This) {
  return *reinterpret_cast<Shell *>(This)->self;
}

EFI_STATUS FakeCcMeasurement::get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t format,
                                            EFI_PHYSICAL_ADDRESS *location,
                                            EFI_PHYSICAL_ADDRESS *last_entry,
                                            BOOLEAN *truncated) {
  return from(This).event_log("CC.GetEventLog", format, location, last_entry, truncated);
}

EFI_STATUS FakeCcMeasurement::hash_log_extend(EFI_CC_MEASUREMENT_PROTOCOL *This, uint64_t flags,
                                              EFI_PHYSICAL_ADDRESS data, uint64_t length,
                                              void *event) {
  return from(This).hash("CC.HashLogExtendEvent", flags, data, length, event);
}

EFI_STATUS FakeCcMeasurement::map_pcr(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t pcr,
                                      uint32_t *mr) {
  FakeCcMeasurement &self = from(This);
  // Logged before the fault check, so mapped_pcrs() includes calls that were made to fail.
  self.mapped_pcrs_.push_back(pcr);
  if (EFI_STATUS st = FakeFirmware::current().enter("CC.MapPcrToMrIndex")) return st;
  if (!mr) return EFI_INVALID_PARAMETER;
  *mr = self.mr_index_;
  return EFI_SUCCESS;
}

}  // namespace fakefw
