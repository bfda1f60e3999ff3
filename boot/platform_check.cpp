// Whether the runtime services may be given virtual addresses. SetVirtualAddressMap is left out
// by default because firmware that implements it badly is common and the kernel copes without
// it; it stays on only for the processors whose firmware is known to need it.
#include "boot/platform_check.h"

#include "boot/options.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "lib/text.h"

namespace zimg {

namespace {

constexpr uint8_t SMBIOS_TYPE_PROCESSOR = 4;
constexpr uint8_t PROCESSOR_ID_OFFSET = 0x08;
constexpr uint8_t PROCESSOR_VERSION_OFFSET = 0x10;
constexpr uint32_t PROCESSOR_ID_MASK = 0xffff000f;  // bits 4 to 15 vary between steppings
constexpr uint32_t PROCESSOR_ID_A = 0x0a160001;
constexpr uint32_t PROCESSOR_ID_B = 0x0a160002;
constexpr char VERSION_PREFIX_A[] = "Ampere(TM) Altra(TM) Processor";
constexpr char VERSION_PREFIX_B[] = "eMAG";

// SMBIOS fields are not aligned: read the little-endian word byte by byte.
uint32_t read_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// strncmp rather than memcmp: a version string shorter than the prefix ends the comparison at
// its NUL instead of reading past the string set.
bool has_prefix(const char *text, const char *prefix, size_t length) {
  return strncmp(text, prefix, length) == 0;
}

// Each field is read only when the record's formatted part holds it: beyond Length lies the
// string set, whose bytes would be taken for the field. Older, shorter records still carry the ID.
bool processor_listed(const EFI_SMBIOS_TABLE_HEADER *record) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
  if (record->Length >= PROCESSOR_ID_OFFSET + 4) {
    uint32_t id = read_le32(bytes + PROCESSOR_ID_OFFSET) & PROCESSOR_ID_MASK;
    if (id == PROCESSOR_ID_A || id == PROCESSOR_ID_B) return true;
  }
  if (record->Length <= PROCESSOR_VERSION_OFFSET) return false;
  const char *version = smbios_pick_string(record, bytes + PROCESSOR_VERSION_OFFSET);
  if (version == nullptr) return false;
  return has_prefix(version, VERSION_PREFIX_A, sizeof VERSION_PREFIX_A - 1) ||
         has_prefix(version, VERSION_PREFIX_B, sizeof VERSION_PREFIX_B - 1);
}

}  // namespace

const EFI_SMBIOS_TABLE_HEADER *smbios_first_of_type(uint8_t type) {
  EFI_SMBIOS_PROTOCOL *smbios = nullptr;
  if (efi_locate(&smbios) != EFI_SUCCESS || smbios == nullptr) return nullptr;
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;  // start at the beginning of the table
  EFI_SMBIOS_TYPE wanted = type;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  if (smbios->GetNext(smbios, &handle, &wanted, &record, nullptr) != EFI_SUCCESS) return nullptr;
  return record;
}

// String numbers count from 1; 0 is taken as the first string too.
const char *smbios_pick_string(const EFI_SMBIOS_TABLE_HEADER *record, const uint8_t *number) {
  if (record == nullptr) return nullptr;
  const char *text = reinterpret_cast<const char *>(record) + record->Length;
  for (uint32_t i = 1; i < *number; ++i) {
    if (*text == '\0') return nullptr;  // the set ended before the number was reached
    text += strlen(text) + 1;
  }
  return text;
}

EFI_STATUS platform_decide_virtual_map() {
  const EFI_SMBIOS_TABLE_HEADER *record = smbios_first_of_type(SMBIOS_TYPE_PROCESSOR);
  if (record != nullptr && processor_listed(record)) {
    log_emit(SEVERITY_WARNING "WARNING: Working around broken SetVirtualAddressMap()\n");
    return EFI_SUCCESS;
  }
  virtual_map_off = 1;
  return EFI_SUCCESS;
}

}  // namespace zimg
