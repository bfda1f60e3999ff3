// Withdrawing a configuration table that the stub published, and releasing its record.
#pragma once

#include "firmware/efi.h"

namespace zimg {

// Removes the entry under guid (InstallConfigurationTable with NULL) and frees its pool record
// once nothing can point at it: after a removal, or when the firmware answers EFI_NOT_FOUND,
// which UEFI gives exactly when no entry with that GUID exists. Any other answer may leave the
// entry published, so the record stays allocated. True when the record was freed.
bool config_table_withdraw(const EFI_GUID *guid, void *record);

}  // namespace zimg
