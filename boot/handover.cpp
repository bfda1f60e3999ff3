// The hand-over sequence: every table the kernel reads early, in a fixed order, then the
// device tree, the exit and the jump. Only the last step can end the boot.
#include "boot/handover.h"

#include "boot/devicetree.h"
#include "boot/options.h"
#include "boot/platform_check.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "tables/display.h"
#include "tables/evlog.h"
#include "tables/initrd.h"
#include "tables/seed.h"

namespace zimg {

namespace {

constexpr uint64_t INITRD_SOFT_LIMIT = ~0ull;
constexpr uint64_t KERNEL_REGION = 0x40000000;        // 1 GiB
constexpr uint64_t INITRD_REACH = 0x800000000000ull;  // 2^47 past the kernel's region

// The kernel maps the initrd relative to the 1 GiB region it runs in.
uint64_t initrd_hard_limit(uint64_t kernel_address) {
  return (kernel_address & ~(KERNEL_REGION - 1)) + INITRD_REACH;
}

// A table whose graphics set-up fails would describe a display nobody configured.
DisplayInfoTable *handover_display() {
  DisplayInfoTable *table = display_info_create();
  if (table != nullptr && gfx_configure_output(table) != EFI_SUCCESS) {
    display_info_remove(table);
    return nullptr;
  }
  return table;
}

// Firmware that says it cannot do SetVirtualAddressMap must not be asked to.
void handover_check_runtime_properties() {
  auto *properties =
      static_cast<const EFI_RT_PROPERTIES_TABLE *>(config_table_find(EFI_RT_PROPERTIES_TABLE_GUID));
  if (properties == nullptr) return;
  uint8_t supported = uint8_t(properties->RuntimeServicesSupported & 0xff);
  if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) virtual_map_off |= 1;
}

void handover_publish_memreserve() {
  MemoryReservationTable *record = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, sizeof *record,
                                    reinterpret_cast<void **>(&record)) != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  record->field0 = 0;
  record->field1 = 0;
  record->field2 = 0;
  if (boot_services()->InstallConfigurationTable(&TARPO_EFI_RESERVATION_TABLE_GUID, record) !=
      EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to install memreserve config table!\n");
    boot_services()->FreePool(record);
  }
}

}  // namespace

EFI_STATUS handover_run(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                        uint64_t kernel_address, const char *command_line) {
  platform_decide_virtual_map();
  DisplayInfoTable *display = handover_display();
  evlog_publish_table();
  initrd_load_and_publish(image, INITRD_SOFT_LIMIT, initrd_hard_limit(kernel_address), nullptr);
  seed_publish_table();
  handover_check_runtime_properties();
  handover_publish_memreserve();
  EFI_STATUS status = dt_build_and_exit(image_handle, image, kernel_address, command_line);
  // Success means the kernel was entered and came back, which only a host stand-in does: boot
  // services are gone and every table is the kernel's.
  if (status == EFI_SUCCESS) return status;
  display_info_remove(display);
  return status;
}

}  // namespace zimg
