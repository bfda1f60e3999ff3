// Files named by an option in the image's raw load options, joined back to back in one
// buffer of pages. The option counts wherever its text stands: this search knows nothing of
// quoting or of the option parser, so that what the firmware passed is what gets loaded.
#include "firmware/optfiles.h"

#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/pages.h"

namespace zimg {

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *optfiles_path_parser = nullptr;

void load_options_adjust_hook(void **, uint32_t *) {}

namespace {

constexpr size_t INFO_AREA_SIZE = 592;
constexpr size_t NAME_FIELD_BYTES = INFO_AREA_SIZE - EFI_FILE_INFO_FIXED_SIZE;
constexpr uint64_t NAME_UNITS_MAX = NAME_FIELD_BYTES / 2 - 1;  // and one unit for the NUL
constexpr size_t NODE_HEADER_SIZE = 4;
static_assert(offsetof(EFI_FILE_INFO, FileName) == EFI_FILE_INFO_FIXED_SIZE);

// Shaped as an EFI_FILE_INFO: the name to open is built in its FileName field, and GetInfo's
// answer for that same file arrives over it.
union InfoArea {
  EFI_FILE_INFO info;
  uint8_t bytes[INFO_AREA_SIZE];
};

CHAR16 *name_field(InfoArea &area) {
  return reinterpret_cast<CHAR16 *>(area.bytes + EFI_FILE_INFO_FIXED_SIZE);
}

// A position in the load options and the whole UTF-16 units left from it. The options come
// from whoever started the image and need not be aligned, so units are read byte by byte.
struct Scan {
  const uint8_t *at;
  uint64_t left;
};

uint16_t unit_at(const Scan &scan, uint64_t index) {
  return static_cast<uint16_t>(scan.at[2 * index] | (scan.at[2 * index + 1] << 8));
}

void scan_advance(Scan &scan, uint64_t units) {
  scan.at += 2 * units;
  scan.left -= units;
}

bool bytes_equal(const uint8_t *a, const uint8_t *b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Moves the scan just behind the next occurrence of the option. An occurrence needs at least
// one unit behind the option's text, so the byte compare never runs past the options.
bool scan_find(Scan &scan, const uint8_t *option, uint64_t option_bytes) {
  uint64_t option_units = option_bytes / 2;
  if (scan.left <= option_units) return false;
  for (uint64_t offset = 0; offset < scan.left - option_units; ++offset) {
    if (bytes_equal(scan.at + 2 * offset, option, option_bytes)) {
      scan_advance(scan, offset + option_units);
      return true;
    }
  }
  return false;
}

void scan_skip_separators(Scan &scan) {
  while (scan.left > 0 && (unit_at(scan, 0) == u'\\' || unit_at(scan, 0) == u'/'))
    scan_advance(scan, 1);
}

// Copies the name into the FileName field, consuming its terminator; at NAME_UNITS_MAX units
// the name ends and the next unit stays for the next search.
void scan_take_name(Scan &scan, CHAR16 *name) {
  uint64_t copied = 0;
  while (scan.left > 0 && copied < NAME_UNITS_MAX) {
    uint16_t unit = unit_at(scan, 0);
    scan_advance(scan, 1);
    if (unit == 0 || unit == u'\n' || unit == u' ') break;
    name[copied++] = unit;
  }
  name[copied] = 0;
}

bool scan_next_name(Scan &scan, const CHAR16 *option, int32_t option_length, CHAR16 *name) {
  if (option_length < 0) return false;
  if (!scan_find(scan, reinterpret_cast<const uint8_t *>(option), static_cast<uint64_t>(option_length)))
    return false;
  scan_skip_separators(scan);
  scan_take_name(scan, name);
  return true;
}

// The node's path text replaces the name. A node whose text does not end within the field is
// cut there, so the name always stays NUL-terminated inside it.
void name_from_node(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *name) {
  uint64_t length = static_cast<uint64_t>(node->Length[0] | (node->Length[1] << 8));
  uint64_t text_bytes = length > NODE_HEADER_SIZE ? length - NODE_HEADER_SIZE : 0;
  if (text_bytes > NAME_FIELD_BYTES) text_bytes = NAME_FIELD_BYTES;
  memmove(name, reinterpret_cast<const uint8_t *>(node) + NODE_HEADER_SIZE, text_bytes);
  uint64_t end = text_bytes / 2;
  name[end < NAME_UNITS_MAX ? end : NAME_UNITS_MAX] = 0;
}

bool open_status_falls_back(EFI_STATUS status) {
  return status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED;
}

// Some firmware answers success without an interface; that is no protocol either.
bool path_parser_found() {
  if (optfiles_path_parser != nullptr) return true;
  if (efi_locate(&optfiles_path_parser) == EFI_SUCCESS && optfiles_path_parser != nullptr)
    return true;
  optfiles_path_parser = nullptr;  // asked again for the next file
  return false;
}

// The volume that a converted path leads to, as open_named_volume answers. LocateDevicePath
// moves the path past the volume's part; the name takes the rest's text before this returns.
bool open_volume_on_path(EFI_DEVICE_PATH_PROTOCOL *path, CHAR16 *name, EFI_FILE_PROTOCOL **root,
                         EFI_STATUS *status) {
  EFI_HANDLE handle = nullptr;
  if (boot_services()->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) !=
      EFI_SUCCESS)
    return false;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
  if (efi_handle_protocol(handle, &volume) != EFI_SUCCESS || volume == nullptr) return false;
  if (path->Type != DEVICE_PATH_TYPE_MEDIA || path->SubType != DEVICE_PATH_SUBTYPE_FILE_PATH) {
    log_emit(SEVERITY_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
             static_cast<unsigned>(path->Type), static_cast<unsigned>(path->SubType));
    *status = EFI_LOAD_ERROR;
    return true;
  }
  name_from_node(path, name);
  *status = volume->OpenVolume(volume, root);
  if (*status == EFI_SUCCESS) return true;
  log_emit(SEVERITY_ERROR "ERROR: Failed to open volume\n");
  return !open_status_falls_back(*status);
}

// True when the name, read as device-path text, selected a volume and so settled the outcome
// in *status (with *root opened on success); false sends the name to the image's own volume.
bool open_named_volume(CHAR16 *name, EFI_FILE_PROTOCOL **root, EFI_STATUS *status) {
  if (!path_parser_found()) return false;
  // The converted path is pool of ours. A NULL answer makes LocateDevicePath fail, which is
  // the fallback anyway.
  EFI_DEVICE_PATH_PROTOCOL *path = optfiles_path_parser->ConvertTextToDevicePath(name);
  bool settled = open_volume_on_path(path, name, root, status);
  if (path != nullptr) boot_services()->FreePool(path);
  return settled;
}

EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
  EFI_STATUS status = efi_handle_protocol(image->DeviceHandle, &volume);
  if (status == EFI_SUCCESS && volume == nullptr) status = EFI_UNSUPPORTED;  // nothing behind it
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = volume->OpenVolume(volume, root);
  if (status != EFI_SUCCESS) log_emit(SEVERITY_ERROR "ERROR: Failed to open volume\n");
  return status;
}

struct Limits {
  uint64_t soft;
  uint64_t hard;
};

// The joined buffer: base 0 until the first allocation; its pages always hold the joined size
// rounded up to the allocation granule.
struct Joined {
  uint64_t base;
  uint64_t size;
};

EFI_STATUS allocate_within(uint64_t size, uint64_t *base, const Limits &limits) {
  if (limits.soft < limits.hard) {
    EFI_STATUS status = pages_alloc_below(size, base, limits.soft);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return pages_alloc_below(size, base, limits.hard);
}

// Makes room for new_size bytes, keeping what is joined so far; a failure leaves the old buffer.
EFI_STATUS joined_grow(Joined &joined, uint64_t new_size, const Limits &limits) {
  if (granule_round_up(new_size) <= granule_round_up(joined.size)) return EFI_SUCCESS;
  uint64_t base = 0;
  EFI_STATUS status = allocate_within(new_size, &base, limits);
  if (status != EFI_SUCCESS) return status;
  if (joined.base != 0) {
    memmove(reinterpret_cast<void *>(base), reinterpret_cast<const void *>(joined.base), joined.size);
    pages_release(joined.size, joined.base);
  }
  joined.base = base;
  return EFI_SUCCESS;
}

// A Read that reports nothing while bytes are missing, or more than it was asked for, would
// spin forever or push the next read past the buffer: either ends the file as a read failure.
EFI_STATUS read_fully(EFI_FILE_PROTOCOL *file, uint8_t *to, uint64_t size) {
  uint64_t filled = 0;
  while (filled < size) {
    UINTN count = size - filled;
    EFI_STATUS status = file->Read(file, &count, to + filled);
    if (status != EFI_SUCCESS) return status;
    if (count == 0 || count > size - filled) return EFI_DEVICE_ERROR;
    filled += count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS join_contents(EFI_FILE_PROTOCOL *file, InfoArea &area, const Limits &limits,
                         Joined &joined) {
  UINTN info_size = INFO_AREA_SIZE;
  EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &area);
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to get file info\n");
    return status;
  }
  uint64_t file_size = area.info.FileSize;
  // A size that no allocation can hold would wrap the rounding and skip the allocation.
  if (file_size > ALLOCATION_CEILING - joined.size)
    status = EFI_OUT_OF_RESOURCES;
  else
    status = joined_grow(joined, joined.size + file_size, limits);
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to allocate memory for files\n");
    return status;
  }
  uint8_t *to = reinterpret_cast<uint8_t *>(joined.base) + joined.size;
  joined.size += file_size;  // from here the buffer is released with this file counted in
  if (file_size == 0) return EFI_SUCCESS;
  status = read_fully(file, to, file_size);
  if (status != EFI_SUCCESS) log_emit(SEVERITY_ERROR "ERROR: Failed to read file\n");
  return status;
}

EFI_STATUS join_file(EFI_FILE_PROTOCOL *root, InfoArea &area, const Limits &limits,
                     Joined &joined) {
  CHAR16 *name = name_field(area);
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to open file: %ls\n", name);
    return status;
  }
  status = join_contents(file, area, limits, joined);
  file->Close(file);
  return status;
}

EFI_STATUS load_occurrence(EFI_LOADED_IMAGE_PROTOCOL *image, InfoArea &area, const Limits &limits,
                           Joined &joined) {
  CHAR16 *name = name_field(area);
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  if (!open_named_volume(name, &root, &status)) status = open_image_volume(image, &root);
  if (status != EFI_SUCCESS) return status;
  for (CHAR16 *c = name; *c != 0; ++c)
    if (*c == u'/') *c = u'\\';
  status = join_file(root, area, limits, joined);
  root->Close(root);
  return status;
}

}  // namespace

EFI_STATUS optfiles_load(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                         int32_t option_length, uint64_t soft_limit, uint64_t hard_limit,
                         uint64_t *buffer_address, uint64_t *joined_size) {
  if (buffer_address == nullptr || joined_size == nullptr) return EFI_INVALID_PARAMETER;
  void *options = image->LoadOptions;
  uint32_t options_size = image->LoadOptionsSize;
  load_options_adjust_hook(&options, &options_size);
  Scan scan = {static_cast<const uint8_t *>(options), options == nullptr ? 0 : options_size / 2};
  const Limits limits = {soft_limit, hard_limit};
  Joined joined = {0, 0};
  InfoArea area;
  for (;;) {
    memset(&area, 0, sizeof area);
    if (!scan_next_name(scan, option, option_length, name_field(area))) break;
    EFI_STATUS status = load_occurrence(image, area, limits, joined);
    if (status != EFI_SUCCESS) {
      pages_release(joined.size, joined.base);
      return status;
    }
  }
  *buffer_address = joined.base;
  *joined_size = joined.size;
  return joined.size == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

}  // namespace zimg
