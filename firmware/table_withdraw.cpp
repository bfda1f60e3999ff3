// A published record is freed only once the firmware says nothing points at it any more.
#include "firmware/table_withdraw.h"

#include "firmware/firmware.h"

namespace zimg {

bool config_table_withdraw(const EFI_GUID *guid, void *record) {
  EFI_STATUS status = boot_services()->InstallConfigurationTable(guid, nullptr);
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) return false;
  boot_services()->FreePool(record);
  return true;
}

}  // namespace zimg
