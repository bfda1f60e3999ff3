// The one pointer to the firmware, the memory primitives under the stub and both libraries,
// configuration-table lookup and random bytes.
#include "firmware/firmware.h"

namespace zimg {

EFI_SYSTEM_TABLE *firmware_system_table = nullptr;
uint8_t firmware_exit_started = 0;

bool guid_equal(const EFI_GUID &a, const EFI_GUID &b) {
  const uint8_t *x = reinterpret_cast<const uint8_t *>(&a);
  const uint8_t *y = reinterpret_cast<const uint8_t *>(&b);
  for (size_t i = 0; i < sizeof(EFI_GUID); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The firmware's copy and fill are used only while every boot service may still be called:
// after the exit they are gone, and in the exit window only the memory-map services are allowed.
static EFI_BOOT_SERVICES *usable_boot_services() {
  if (firmware_system_table == nullptr || firmware_exit_started != 0) return nullptr;
  return firmware_system_table->BootServices;
}

void *memmove(void *dst, const void *src, size_t n) {
  if (EFI_BOOT_SERVICES *bs = usable_boot_services()) {
    bs->CopyMem(dst, src, n);
    return dst;
  }
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
  if (sa <= da && da - sa < n) {  // the destination starts inside the source: copy from the end
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  uint8_t value = static_cast<uint8_t>(c);
  if (EFI_BOOT_SERVICES *bs = usable_boot_services()) {
    bs->SetMem(dst, n, value);
    return dst;
  }
  uint8_t *d = static_cast<uint8_t *>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = value;
  return dst;
}

void *config_table_find(EFI_GUID guid) {
  int32_t count = static_cast<int32_t>(firmware_system_table->NumberOfTableEntries & 0xffffffffu);
  const EFI_CONFIGURATION_TABLE *entries = firmware_system_table->ConfigurationTable;
  for (int32_t i = 0; i < count; ++i)
    if (guid_equal(entries[i].VendorGuid, guid)) return entries[i].VendorTable;
  return nullptr;
}

EFI_STATUS efi_get_random_bytes(uint64_t size, uint8_t *out) {
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS status = efi_locate(&rng);
  if (status != EFI_SUCCESS) return status;
  // Some firmware answers success without an interface; that is no RNG either.
  if (rng == nullptr) return EFI_NOT_FOUND;
  return rng->GetRNG(rng, nullptr, size, out);
}

}  // namespace zimg
