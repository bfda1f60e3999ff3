// Whether UEFI Secure Boot is in force, read from three firmware variables. Every firmware
// answer maps to a state; only an unreadable "SecureBoot" is reported as an error.
#include "firmware/secboot.h"

#include "firmware/console.h"
#include "firmware/firmware.h"

namespace zimg {

namespace {

// One byte of a variable, zeroed first so that a read that fails leaves 0 behind.
EFI_STATUS variable_byte(const CHAR16 *name, const EFI_GUID &vendor, uint32_t *attributes,
                         uint8_t *value) {
  *value = 0;
  UINTN size = 1;
  return runtime_services()->GetVariable(name, &vendor, attributes, &size, value);
}

int32_t enabled() {
  log_emit(SEVERITY_INFO "UEFI Secure Boot is enabled.\n");
  return SECBOOT_STATE_ENABLED;
}

// An earlier loader in the chain may have turned verification off for this boot and left a
// volatile marker; a non-volatile one could have been planted by anybody and is not trusted.
int32_t state_from_loader_marker() {
  uint32_t attributes = 0;
  uint8_t marker = 0;
  if (variable_byte(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, &attributes, &marker) != EFI_SUCCESS)
    return enabled();
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) return enabled();
  if (marker != 1) return enabled();
  return SECBOOT_STATE_DISABLED;
}

}  // namespace

int32_t secboot_query_state() {
  uint8_t secure_boot = 0;
  EFI_STATUS status = variable_byte(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return SECBOOT_STATE_DISABLED;
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECBOOT_STATE_UNKNOWN;
  }
  uint8_t setup_mode = 0;
  variable_byte(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);  // unread counts as 0
  if (secure_boot == 0) return SECBOOT_STATE_DISABLED;
  if (setup_mode == 1) return SECBOOT_STATE_DISABLED;
  return state_from_loader_marker();
}

}  // namespace zimg
