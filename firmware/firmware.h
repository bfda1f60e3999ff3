// The one pointer through which every firmware call goes, the memory primitives that serve the
// stub and both libraries, configuration-table lookup and random bytes.
#pragma once

#include "firmware/efi.h"
#include "firmware/efi_guids.h"

namespace zimg {

// Set first thing by zimg_entry; never changed afterwards.
extern EFI_SYSTEM_TABLE *firmware_system_table;

// Raised by the exit code before its first ExitBootServices call (and lowered again if the
// exit gives up and returns): from then on memmove and memset use their byte loops even while
// BootServices is still set, because only the memory-map services may be called in that window.
extern uint8_t firmware_exit_started;

inline EFI_BOOT_SERVICES *boot_services() { return firmware_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return firmware_system_table->RuntimeServices; }

// memmove and memset: the standard contracts; through CopyMem/SetMem while boot services exist.
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);

// The VendorTable of the first configuration-table entry with this GUID, or NULL.
void *config_table_find(EFI_GUID guid);

// LocateProtocol(EFI_RNG_PROTOCOL) and GetRNG with the default algorithm; statuses unchanged.
EFI_STATUS efi_get_random_bytes(uint64_t size, uint8_t *out);

// LocateProtocol for a protocol type bound to its GUID in efi_guids.h; *out is NULL beforehand.
template <class Protocol> EFI_STATUS efi_locate(Protocol **out) {
  *out = nullptr;
  return boot_services()->LocateProtocol(&ProtocolGuid<Protocol>::value, nullptr,
                                         reinterpret_cast<void **>(out));
}

// HandleProtocol for a protocol type bound to its GUID.
template <class Protocol> EFI_STATUS efi_handle_protocol(EFI_HANDLE handle, Protocol **out) {
  *out = nullptr;
  return boot_services()->HandleProtocol(handle, &ProtocolGuid<Protocol>::value,
                                         reinterpret_cast<void **>(out));
}

}  // namespace zimg
