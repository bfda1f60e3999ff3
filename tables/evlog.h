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

}  // namespace zimg
