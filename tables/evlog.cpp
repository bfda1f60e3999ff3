// The kernel's copy of the firmware's measurement log: it cannot ask for the log once boot
// services are gone, so the events logged so far are copied into a table of its own, with the
// format and how much of the final-events table was already filled at the time of the copy.
#include "tables/evlog.h"

#include "firmware/console.h"
#include "firmware/firmware.h"
#include "lib/text.h"

namespace zimg {

namespace {

constexpr uint64_t EVLOG_RECORD_EXTRA = 12;  // header of 9 bytes, 3 zero bytes after the log
constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint64_t PCR_EVENT_HEADER = 32;    // TCG_PCR_EVENT up to its event data
constexpr uint64_t PCR_EVENT_SIZE_AT = 28;
constexpr uint64_t SPEC_ID_SIGNATURE_AT = 32;
constexpr uint64_t SPEC_ID_ALGORITHM_COUNT_AT = 56;
constexpr uint64_t SPEC_ID_ALGORITHMS_AT = 60;
constexpr uint64_t EVENT2_DIGESTS_AT = 12;
constexpr uint64_t FINAL_EVENTS_AT = 16;
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

bool readable(const uint8_t *p, uint64_t offset, uint64_t n, uintptr_t limit) {
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  return at <= limit && offset <= limit - at && n <= limit - at - offset;
}

uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The algorithm count of a valid Spec ID event, else 0. Its data must hold the whole
// algorithm list: a damaged event is never read past its own end.
uint32_t spec_id_algorithms(const uint8_t *header, uintptr_t limit) {
  if (!readable(header, 0, PCR_EVENT_HEADER, limit)) return 0;
  if (get_u32(header) != 0 || get_u32(header + 4) != EV_NO_ACTION) return 0;
  for (uint64_t i = 8; i < PCR_EVENT_SIZE_AT; ++i)
    if (header[i] != 0) return 0;
  uint64_t data_end = PCR_EVENT_HEADER + get_u32(header + PCR_EVENT_SIZE_AT);
  if (data_end < SPEC_ID_ALGORITHMS_AT || !readable(header, 0, SPEC_ID_ALGORITHMS_AT, limit))
    return 0;
  if (memcmp(header + SPEC_ID_SIGNATURE_AT, SPEC_ID_SIGNATURE, sizeof SPEC_ID_SIGNATURE) != 0)
    return 0;
  uint32_t count = get_u32(header + SPEC_ID_ALGORITHM_COUNT_AT);
  if (SPEC_ID_ALGORITHMS_AT + 4 * uint64_t{count} > data_end) return 0;
  return count;
}

// The digest size of the first listed algorithm with this identifier; false when none is.
bool spec_id_digest_size(const uint8_t *header, uint32_t count, uint16_t id, uintptr_t limit,
                         uint16_t *size) {
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = SPEC_ID_ALGORITHMS_AT + 4 * i;
    if (!readable(header, at, 4, limit)) return false;
    if (get_u16(header + at) == id) {
      *size = get_u16(header + at + 2);
      return true;
    }
  }
  return false;
}

struct EvlogSource {
  uint64_t location = 0;
  uint64_t last_entry = 0;
  uint8_t format = 0;
  const uint8_t *final_events = nullptr;
};

// TCG2 first (crypto-agile, else TCG 1.2), then the confidential-computing protocol, which
// offers only the crypto-agile format.
bool evlog_find_source(EvlogSource *s) {
  BOOLEAN truncated = 0;
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  // Some firmware answers success without an interface; that is no protocol either.
  if (efi_locate(&tcg2) == EFI_SUCCESS && tcg2 != nullptr) {
    if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &s->location, &s->last_entry,
                          &truncated) == EFI_SUCCESS &&
        s->location != 0) {
      s->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
      s->final_events =
          static_cast<const uint8_t *>(config_table_find(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    } else {
      if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &s->location,
                            &s->last_entry, &truncated) != EFI_SUCCESS)
        return false;
      s->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }
  } else {
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    if (efi_locate(&cc) != EFI_SUCCESS || cc == nullptr) return false;
    if (cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &s->location, &s->last_entry,
                        &truncated) != EFI_SUCCESS)
      return false;
    s->format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    s->final_events =
        static_cast<const uint8_t *>(config_table_find(EFI_CC_FINAL_EVENTS_TABLE_GUID));
  }
  return s->location != 0;
}

// From the first event through the end of the last; a crypto-agile last event that cannot be
// sized is left out.
uint64_t evlog_length(const EvlogSource &s) {
  if (s.last_entry == 0) return 0;
  const uint8_t *last = reinterpret_cast<const uint8_t *>(s.last_entry);
  uint64_t before_last = s.last_entry - s.location;
  if (s.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
    return before_last + PCR_EVENT_HEADER + get_u32(last + PCR_EVENT_SIZE_AT);
  return before_last +
         evlog_event2_size(last, reinterpret_cast<const uint8_t *>(s.location), UINTPTR_MAX);
}

}  // namespace

uint32_t evlog_event2_size(const uint8_t *event, const uint8_t *header, uintptr_t limit) {
  uint32_t algorithms = spec_id_algorithms(header, limit);
  if (algorithms == 0 || !readable(event, 0, EVENT2_DIGESTS_AT, limit)) return 0;
  if (get_u32(event + 8) != algorithms) return 0;
  uint64_t at = EVENT2_DIGESTS_AT;
  for (uint32_t i = 0; i < algorithms; ++i) {
    uint16_t digest = 0;
    if (!readable(event, at, 2, limit) ||
        !spec_id_digest_size(header, algorithms, get_u16(event + at), limit, &digest))
      return 0;
    at += 2 + digest;
  }
  if (!readable(event, at, 4, limit)) return 0;
  uint32_t event_size = get_u32(event + at);
  if (get_u32(event + 4) == 0 && event_size == 0) return 0;
  // No event spans 4 GiB: a size that only a 32-bit wrap makes small is damage, and walking on
  // by it would step through overlapping "events" almost for ever.
  uint64_t size = at + 4 + uint64_t{event_size};
  if (size > UINT32_MAX) return 0;
  return static_cast<uint32_t>(size);
}

uint32_t evlog_final_events_length(const uint8_t *final_events, const uint8_t *header,
                                   uintptr_t limit) {
  if (!readable(final_events, 0, FINAL_EVENTS_AT, limit)) return 0;
  int32_t count = static_cast<int32_t>(get_u32(final_events + 8));
  uint32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t size = evlog_event2_size(final_events + FINAL_EVENTS_AT + total, header, limit);
    if (size == 0 || size > UINT32_MAX - total) break;  // a table cannot span 4 GiB either
    total += size;
  }
  return total;
}

void evlog_publish_table() {
  EvlogSource source;
  if (!evlog_find_source(&source)) return;
  uint64_t log_length = evlog_length(source);
  // A last entry below the first would wrap the size; saturate so the allocation refuses it.
  uint64_t record_size = log_length > UINT64_MAX - EVLOG_RECORD_EXTRA
                             ? UINT64_MAX
                             : log_length + EVLOG_RECORD_EXTRA;
  EventLogTable *record = nullptr;
  if (boot_services()->AllocatePool(EfiACPIReclaimMemory, record_size,
                                    reinterpret_cast<void **>(&record)) != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  uint32_t final_length =
      source.final_events == nullptr
          ? 0
          : evlog_final_events_length(source.final_events,
                                      reinterpret_cast<const uint8_t *>(source.location),
                                      UINTPTR_MAX);
  memset(record, 0, record_size);
  record->log_length = static_cast<uint32_t>(log_length);
  record->final_events_length = final_length;
  record->log_format = source.format;
  memmove(record->log_data, reinterpret_cast<const void *>(source.location), log_length);
  if (boot_services()->InstallConfigurationTable(&TARPO_EFI_MEASURE_LOG_TABLE_GUID, record) !=
      EFI_SUCCESS)
    boot_services()->FreePool(record);
}

}  // namespace zimg
