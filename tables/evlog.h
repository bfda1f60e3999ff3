// The copy of the firmware's measurement log for the kernel.
#pragma once

#include "firmware/efi.h"

namespace zimg {

// Header of the record: log_data follows at offset 9, then three zero bytes.
struct __attribute__((packed)) EventLogTable {
  uint32_t log_length;
  uint32_t final_events_length;
  uint8_t log_format;
  uint8_t log_data[];
};

void evlog_publish_table();

// The byte size of the crypto-agile (TCG_PCR_EVENT2) event at `event`, its digests sized by
// the algorithm list of the log's first entry `header`; 0 when either does not allow a size.
// Nothing at or past the address `limit` is read (all ones when the firmware gives no bound).
uint32_t evlog_event2_size(const uint8_t *event, const uint8_t *header, uintptr_t limit);

// The bytes of the events a final-events table held, walked one sized event after another.
uint32_t evlog_final_events_length(const uint8_t *final_events, const uint8_t *header,
                                   uintptr_t limit);

}  // namespace zimg
