// The image's entry point and the spine of the boot: command line, decompression set-up, seed,
// placement, decompression, then the hand-over. Whatever fails before the hand-over has left
// boot services is released here and its status goes back to whoever started the image.
#include "boot/entry.h"

#include "boot/cmdline_fetch.h"
#include "boot/handover.h"
#include "boot/options.h"
#include "boot/place.h"
#include "boot/unpack.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/pages.h"

namespace zimg {

namespace {

constexpr uint64_t NOKASLR_ALIGN = 0x200000;
constexpr uint64_t KASLR_ALIGN = 0x10000;

// All ones unless the random source delivers: then the placement takes the last slot.
uint32_t entry_seed() {
  uint8_t bytes[4] = {0xff, 0xff, 0xff, 0xff};
  if (kaslr_off) {
    log_emit(SEVERITY_INFO "KASLR disabled on kernel command line\n");
  } else if (EFI_STATUS status = efi_get_random_bytes(sizeof bytes, bytes)) {
    if (status == EFI_NOT_FOUND)
      log_emit(SEVERITY_INFO "EFI_RNG_PROTOCOL unavailable\n");
    else
      log_emit(SEVERITY_ERROR "ERROR: efi_get_random_bytes() failed (0x%lx)\n", status);
    kaslr_off = 1;
  }
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

// Runs with the command line held; the caller frees it.
EFI_STATUS entry_boot_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                             const char *command_line) {
  log_emit(SEVERITY_INFO "Decompressing Tarpo Kernel...\n");
  uint64_t kernel_size = 0;
  EFI_STATUS status = unpack_prepare(&kernel_size);
  if (status != EFI_SUCCESS) return status;

  uint64_t alignment = kaslr_off ? NOKASLR_ALIGN : KASLR_ALIGN;  // fixed before the RNG is asked
  uint32_t seed = entry_seed();
  uint64_t kernel_address = 0;
  status = place_random_slot(kernel_size, alignment, &kernel_address, seed, EfiLoaderCode, 0,
                             ALLOCATION_CEILING);
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to allocate memory\n");
    pages_release(unpack_workspace_size, unpack_workspace);
    unpack_workspace = 0;
    return status;
  }
  status = unpack_payload(kernel_address, kernel_size);
  if (status == EFI_SUCCESS) {
    status = handover_run(image_handle, image, kernel_address, command_line);
    // Only a host stand-in for the processor comes back from the kernel: boot services are gone
    // and everything belongs to the kernel.
    if (status == EFI_SUCCESS) return status;
  }
  pages_release(kernel_size, kernel_address);
  return status;
}

EFI_STATUS entry_run(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  firmware_system_table = system_table;
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  EFI_STATUS status = efi_handle_protocol(image_handle, &image);
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to locate parent's loaded image protocol\n");
    return status;
  }
  char *command_line = nullptr;
  status = cmdline_fetch(image, &command_line);
  if (status != EFI_SUCCESS) return status;
  status = entry_boot_kernel(image_handle, image, command_line);
  if (status == EFI_SUCCESS) return status;  // the kernel's now, see above
  if (command_line != nullptr) boot_services()->FreePool(command_line);
  return status;
}

}  // namespace

}  // namespace zimg

extern "C" zimg::EFI_STATUS zimg_entry(zimg::EFI_HANDLE image_handle,
                                       zimg::EFI_SYSTEM_TABLE *system_table) {
  return zimg::entry_run(image_handle, system_table);
}
