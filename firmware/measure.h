// Tagged-event measurement into PCR 9.
#pragma once

#include "firmware/efi.h"

namespace zimg {

// Logs a hashed buffer as a tagged event through TCG2, or the CC protocol when TCG2 is absent.
constexpr uint32_t MEASUREMENT_PCR = 9;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint32_t MEASURE_TAG_RAMDISK = 0x8F3B22EC;
constexpr uint32_t MEASURE_TAG_LOAD_OPTIONS = 0x8F3B22ED;

// Indexes MEASUREMENT_TEMPLATES, so these values must follow the table's order.
constexpr int MEASURE_EVENT_RAMDISK = 0;
constexpr int MEASURE_EVENT_LOAD_OPTIONS = 1;

struct MeasurementTemplate {
  uint32_t template_pcr;
  uint32_t event_tag;
  // Counts the terminating NUL: 13 for the 12 characters of "Tarpo initrd".
  uint32_t text_length;
  char event_text[52];
};

extern const MeasurementTemplate MEASUREMENT_TEMPLATES[2];

EFI_STATUS measure_buffer(const void *data, uint64_t size, int event);

}  // namespace zimg
