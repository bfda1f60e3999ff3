// Tagged-event measurement: the firmware hashes a buffer the stub hands to the kernel into
// PCR 9 (or the register a confidential guest maps it to) and logs a fixed tagged event, so
// the kernel's inputs can be attested. A failed measurement is a warning, never a stop.
#include "firmware/measure.h"

#include "firmware/console.h"
#include "firmware/firmware.h"

namespace zimg {

const MeasurementTemplate MEASUREMENT_TEMPLATES[2] = {
    {MEASUREMENT_PCR, MEASURE_TAG_RAMDISK, 13, "Tarpo initrd"},
    {MEASUREMENT_PCR, MEASURE_TAG_LOAD_OPTIONS, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// The record is packed: an EFI_TCG2_EVENT / EFI_CC_EVENT header, then the tagged event.
constexpr uint32_t HEADER_SIZE = 14;
constexpr uint16_t HEADER_VERSION = 1;
constexpr uint32_t RECORD_FIXED_BYTES = 26;
constexpr size_t OFFSET_HEADER_SIZE = 4;
constexpr size_t OFFSET_HEADER_VERSION = 8;
constexpr size_t OFFSET_INDEX = 10;
constexpr size_t OFFSET_EVENT_TYPE = 14;
constexpr size_t OFFSET_TAG = 18;
constexpr size_t OFFSET_TAG_SIZE = 22;
constexpr size_t OFFSET_TEXT = 26;

void put_u16(uint8_t *at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct EventHeader {
  uint8_t bytes[OFFSET_TAG];
};

EventHeader make_header(uint32_t size, uint32_t index) {
  EventHeader h = {};
  put_u32(h.bytes, size);
  put_u32(h.bytes + OFFSET_HEADER_SIZE, HEADER_SIZE);
  put_u16(h.bytes + OFFSET_HEADER_VERSION, HEADER_VERSION);
  put_u32(h.bytes + OFFSET_INDEX, index);
  put_u32(h.bytes + OFFSET_EVENT_TYPE, EV_EVENT_TAG);
  return h;
}

EFI_STATUS report_failure(int event, EFI_STATUS status, uint8_t *record) {
  log_emit(SEVERITY_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event,
           status);
  if (record) boot_services()->FreePool(record);
  return status;
}

// Builds the record in pool, hands it to the protocol's HashLogExtendEvent and frees it.
template <class Protocol>
EFI_STATUS log_event(Protocol *protocol, const EventHeader &header, const void *data,
                     uint64_t size, int event) {
  const MeasurementTemplate &t = MEASUREMENT_TEMPLATES[event];
  uint8_t *record = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(
      EfiLoaderData, RECORD_FIXED_BYTES + t.text_length, reinterpret_cast<void **>(&record));
  if (status != EFI_SUCCESS) return report_failure(event, status, nullptr);
  memmove(record, header.bytes, sizeof header.bytes);
  put_u32(record + OFFSET_TAG, t.event_tag);
  put_u32(record + OFFSET_TAG_SIZE, t.text_length);
  memmove(record + OFFSET_TEXT, t.event_text, t.text_length);
  status = protocol->HashLogExtendEvent(protocol, 0, reinterpret_cast<uintptr_t>(data), size,
                                        record);
  if (status != EFI_SUCCESS) return report_failure(event, status, record);
  boot_services()->FreePool(record);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS measure_buffer(const void *data, uint64_t size, int event) {
  // Only the two templates exist; any other number would index past the table.
  if (event != MEASURE_EVENT_RAMDISK && event != MEASURE_EVENT_LOAD_OPTIONS)
    return EFI_INVALID_PARAMETER;
  uint32_t record_size = RECORD_FIXED_BYTES + MEASUREMENT_TEMPLATES[event].text_length;

  // Presence is judged by the interface alone: some firmware answers success with none.
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  efi_locate(&tcg2);
  if (tcg2)
    return log_event(tcg2, make_header(record_size, MEASUREMENT_PCR), data, size, event);

  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  efi_locate(&cc);
  if (!cc) return EFI_UNSUPPORTED;
  uint32_t mr_index = 0;
  EFI_STATUS status = cc->MapPcrToMrIndex(cc, MEASUREMENT_PCR, &mr_index);
  if (status != EFI_SUCCESS) return report_failure(event, status, nullptr);
  return log_event(cc, make_header(record_size, mr_index), data, size, event);
}

}  // namespace zimg
