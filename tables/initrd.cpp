// The initial RAM disk: from a LoadFile2 provider on the fixed vendor media path when there is
// one, else from the "initrd=" files; measured, and published for the kernel in one table.
#include "tables/initrd.h"

#include "boot/options.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/measure.h"
#include "firmware/optfiles.h"
#include "firmware/pages.h"

namespace zimg {

const uint8_t INITRD_MEDIA_PATH[24] = {
    DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_VENDOR_MEDIA, 20, 0,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    DEVICE_PATH_TYPE_END, DEVICE_PATH_SUBTYPE_END_ENTIRE, 4, 0,
};

namespace {

constexpr CHAR16 INITRD_OPTION[] = u"initrd=";
constexpr int32_t INITRD_OPTION_BYTES = 14;

struct InitrdImage {
  uint64_t address = 0;
  uint64_t length = 0;
  uint64_t allocated = 0;  // bytes given to pages_alloc_below, so a release frees all of it
};

EFI_STATUS initrd_fail(EFI_STATUS status) {
  log_emit(SEVERITY_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

// Probe for the size, then load into pages below the limit. EFI_NOT_FOUND means "no provider
// here" and lets the caller try the command line; any other failure is final.
EFI_STATUS initrd_from_load_file2(uint64_t hard_limit, InitrdImage *out) {
  auto *cursor =
      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(INITRD_MEDIA_PATH));
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &handle);
  if (status != EFI_SUCCESS) return status;
  EFI_LOAD_FILE2_PROTOCOL *loader = nullptr;
  status = efi_handle_protocol(handle, &loader);
  if (status != EFI_SUCCESS) return status;
  if (loader == nullptr) return EFI_NOT_FOUND;  // a handle that offers nothing is no provider

  UINTN length = 0;
  if (loader->LoadFile(loader, cursor, 0, &length, nullptr) != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  uint64_t address = 0;
  status = pages_alloc_below(length, &address, hard_limit);
  if (status != EFI_SUCCESS) return status;
  uint64_t allocated = length;
  // A provider claiming more than the buffer it was given would have the measurement and the
  // kernel read past these pages: that is no usable load either.
  if (loader->LoadFile(loader, cursor, 0, &length, reinterpret_cast<void *>(address)) !=
          EFI_SUCCESS ||
      length > allocated) {
    pages_release(allocated, address);
    return EFI_LOAD_ERROR;
  }
  *out = {address, length, allocated};
  log_emit(SEVERITY_INFO "Loaded initrd from TARPO_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}

EFI_STATUS initrd_publish(const InitrdImage &initrd, InitrdLocationTable **out) {
  InitrdLocationTable *record = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, sizeof(InitrdLocationTable),
                                                    reinterpret_cast<void **>(&record));
  if (status != EFI_SUCCESS) {
    pages_release(initrd.allocated, initrd.address);
    return initrd_fail(status);
  }
  record->load_address = initrd.address;
  record->load_length = initrd.length;
  status = boot_services()->InstallConfigurationTable(&TARPO_EFI_INITRD_MEDIA_GUID, record);
  if (status != EFI_SUCCESS) {
    boot_services()->FreePool(record);
    pages_release(initrd.allocated, initrd.address);
    return initrd_fail(status);
  }
  if (out != nullptr) *out = record;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS initrd_load_and_publish(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t soft_limit,
                                   uint64_t hard_limit, InitrdLocationTable **out) {
  if (initrd_off & 1) return EFI_SUCCESS;

  InitrdImage initrd;
  EFI_STATUS status = initrd_from_load_file2(hard_limit, &initrd);
  if (status == EFI_NOT_FOUND) {
    if (image == nullptr) return EFI_SUCCESS;
    status = optfiles_load(image, INITRD_OPTION, INITRD_OPTION_BYTES, soft_limit, hard_limit,
                           &initrd.address, &initrd.length);
    // Nothing named, or nowhere to read it from: the file loader has said what it had to.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (status == EFI_SUCCESS) {
      initrd.allocated = initrd.length;
      log_emit(SEVERITY_INFO "Loaded initrd from command line option\n");
    }
  }
  if (status != EFI_SUCCESS) return initrd_fail(status);

  if (initrd.length != 0 &&
      measure_buffer(reinterpret_cast<const void *>(initrd.address), initrd.length,
                     MEASURE_EVENT_RAMDISK) == EFI_SUCCESS)
    log_emit(SEVERITY_INFO "Measured initrd data into PCR 9\n");
  return initrd_publish(initrd, out);
}

}  // namespace zimg
