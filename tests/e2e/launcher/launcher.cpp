// A tiny UEFI application that starts \zimg.efi with the command line in \cmdline.txt
// (UTF-16LE, NUL-terminated) as its load options. Secure Boot refuses the firmware's built-in
// shell, so under Secure Boot this signed launcher, run as the removable-media boot program,
// stands in for the shell: LoadImage verifies the image's signature as usual. When the image
// returns, the launcher prints the runner's marker and powers the machine off.
#include "boot/payload.h"
#include "firmware/efi.h"
#include "firmware/efi_guids.h"

namespace zimg {
namespace {

using LoadImageFn = EFI_STATUS (*)(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN,
                                   EFI_HANDLE *);
using StartImageFn = EFI_STATUS (*)(EFI_HANDLE, UINTN *, CHAR16 **);
using ResetSystemFn = void (*)(uint32_t, EFI_STATUS, UINTN, void *);
constexpr uint32_t RESET_SHUTDOWN = 2;

EFI_SYSTEM_TABLE *system_table;

void say(const CHAR16 *text) { system_table->ConOut->OutputString(system_table->ConOut, text); }

void copy_bytes(void *to, const void *from, UINTN count) {
  for (UINTN i = 0; i < count; i++)
    static_cast<uint8_t *>(to)[i] = static_cast<const uint8_t *>(from)[i];
}

EFI_STATUS read_command_line(EFI_FILE_PROTOCOL *root, void **text, uint32_t *size) {
  EFI_FILE_PROTOCOL *file;
  EFI_STATUS st = root->Open(root, &file, u"\\cmdline.txt", EFI_FILE_MODE_READ, 0);
  if (st) return st;
  UINTN length = 4096;
  st = system_table->BootServices->AllocatePool(EfiLoaderData, length, text);
  if (!st) st = file->Read(file, &length, *text);
  file->Close(file);
  *size = static_cast<uint32_t>(length);
  return st;
}

// The device's path with a file node for \zimg.efi appended.
EFI_STATUS image_path(EFI_HANDLE device, EFI_DEVICE_PATH_PROTOCOL **out) {
  const CHAR16 name[] = u"\\zimg.efi";
  uint8_t *device_path;
  EFI_STATUS st = system_table->BootServices->HandleProtocol(
      device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&device_path));
  if (st) return st;
  UINTN length = 0;
  while (device_path[length] != 0x7f)
    length += device_path[length + 2] | device_path[length + 3] << 8;
  UINTN node = 4 + sizeof name;
  uint8_t *path;
  st = system_table->BootServices->AllocatePool(EfiLoaderData, length + node + 4,
                                                reinterpret_cast<void **>(&path));
  if (st) return st;
  copy_bytes(path, device_path, length);
  uint8_t header[4] = {DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_FILE_PATH, uint8_t(node),
                       uint8_t(node >> 8)};
  copy_bytes(path + length, header, 4);
  copy_bytes(path + length + 4, name, sizeof name);
  uint8_t end[4] = {0x7f, 0xff, 4, 0};
  copy_bytes(path + length + node, end, 4);
  *out = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  return EFI_SUCCESS;
}

EFI_STATUS launch(EFI_HANDLE self) {
  EFI_BOOT_SERVICES *bs = system_table->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *own;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs;
  EFI_FILE_PROTOCOL *root;
  EFI_STATUS st =
      bs->HandleProtocol(self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&own));
  if (!st)
    st = bs->HandleProtocol(own->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                            reinterpret_cast<void **>(&fs));
  if (!st) st = fs->OpenVolume(fs, &root);
  void *options = nullptr;
  uint32_t options_size = 0;
  if (!st) st = read_command_line(root, &options, &options_size);
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  if (!st) st = image_path(own->DeviceHandle, &path);
  EFI_HANDLE child = nullptr;
  if (!st) st = reinterpret_cast<LoadImageFn>(bs->LoadImage)(0, self, path, nullptr, 0, &child);
  if (st) return st;
  EFI_LOADED_IMAGE_PROTOCOL *loaded;
  st = bs->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                          reinterpret_cast<void **>(&loaded));
  if (st) return st;
  loaded->LoadOptions = options;
  loaded->LoadOptionsSize = options_size;
  return reinterpret_cast<StartImageFn>(bs->StartImage)(child, nullptr, nullptr);
}

}  // namespace
}  // namespace zimg

extern "C" zimg::EFI_STATUS zimg_entry(zimg::EFI_HANDLE self, zimg::EFI_SYSTEM_TABLE *st) {
  zimg::system_table = st;
  // The packer checks that the image carries its payload marks; a launcher has no use for its
  // payload but keeps them.
  if (zimg::kernel_code_size() == 0 || zimg::zimg_payload_end() == zimg::zimg_payload_start())
    return zimg::EFI_LOAD_ERROR;
  zimg::EFI_STATUS status = zimg::launch(self);
  zimg::say(status ? u"\r\nZK-LAUNCH-FAILED\r\nZK-SHELL-BACK\r\n" : u"\r\nZK-SHELL-BACK\r\n");
  reinterpret_cast<zimg::ResetSystemFn>(st->RuntimeServices->ResetSystem)(zimg::RESET_SHUTDOWN, 0,
                                                                          0, nullptr);
  return status;
}
