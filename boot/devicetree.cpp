// The kernel's device tree: taken from "dtb=" files (only with secure boot off), else from the
// firmware's table, else generated empty; copied into a 2 MiB buffer of our own, stripped of
// memory reservations and given a /chosen node; then the exit, the runtime map and the jump.
#include "boot/devicetree.h"

#include <libfdt.h>

#include "boot/devicetree_walk.h"
#include "boot/options.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/optfiles.h"
#include "firmware/secboot.h"
#include "lib/text.h"

namespace zimg {

namespace {

constexpr CHAR16 DTB_OPTION[] = u"dtb=";
constexpr int32_t DTB_OPTION_BYTES = 8;
constexpr uint64_t NO_LIMIT = ~0ull;

struct TreeSource {
  void *tree;
  uint64_t size;
  bool from_files;  // our own pages, to be released on failure; the firmware's tree never is
};

void put_be32(uint8_t *out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (24 - 8 * i));
}
void put_be64(uint8_t *out, uint64_t value) {
  put_be32(out, uint32_t(value >> 32));
  put_be32(out + 4, uint32_t(value));
}

// Files are read only when secure boot is known to be off: an unsigned tree could otherwise
// undo what the signed image promises.
EFI_STATUS dt_source_from_files(EFI_LOADED_IMAGE_PROTOCOL *image, const char *command_line,
                                TreeSource *source) {
  if (secboot_query_state() != SECBOOT_STATE_DISABLED) {
    if (command_line != nullptr && strstr(command_line, "dtb=") != nullptr)
      log_emit(SEVERITY_ERROR "ERROR: Ignoring DTB from command line.\n");
    return EFI_SUCCESS;
  }
  uint64_t address = 0, size = 0;
  EFI_STATUS status =
      optfiles_load(image, DTB_OPTION, DTB_OPTION_BYTES, NO_LIMIT, NO_LIMIT, &address, &size);
  if (status == EFI_NOT_READY) return EFI_SUCCESS;  // the option named nothing
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to load device tree!\n");
    return status;
  }
  *source = {reinterpret_cast<void *>(address), size, true};
  return EFI_SUCCESS;
}

void dt_choose_source(TreeSource *source) {
  if (source->from_files) {
    log_emit(SEVERITY_INFO "Using DTB from command line\n");
    return;
  }
  source->tree = dt_find_firmware_tree(&source->size);
  if (source->tree != nullptr)
    log_emit(SEVERITY_INFO "Using DTB from configuration table\n");
  else
    log_emit(SEVERITY_INFO "Generating empty DTB\n");
}

bool dt_copy_source(void *tree, const TreeSource &source) {
  if (fdt_check_header(source.tree) != 0) {
    log_emit(SEVERITY_ERROR "ERROR: Device Tree header not valid!\n");
    return false;
  }
  if (source.size != 0 && source.size < fdt_totalsize(source.tree)) {
    log_emit(SEVERITY_ERROR "ERROR: Truncated device tree! foo!\n");
    return false;
  }
  // fdt_open_into takes the reservation count on trust: a map without its terminating entry
  // would hand it an error code as a count and have it move memory it does not own.
  if (fdt_num_mem_rsv(source.tree) < 0) return false;
  if (!dt_structure_walkable(source.tree)) return false;
  return fdt_open_into(source.tree, tree, int(DEVICE_TREE_BUFFER_SIZE)) == 0;
}

// A generated tree says how wide addresses and sizes are, so the kernel can read /chosen.
bool dt_create_empty(void *tree) {
  if (fdt_create_empty_tree(tree, int(DEVICE_TREE_BUFFER_SIZE)) != 0) return false;
  uint8_t two[4];
  put_be32(two, 2);
  int root = fdt_path_offset(tree, "/");
  fdt_setprop(tree, root, "#address-cells", two, 4);
  fdt_setprop(tree, root, "#size-cells", two, 4);
  return true;
}

// The kernel reserves what it needs itself; stale entries of the source would only hide memory.
void dt_drop_reservations(void *tree) {
  for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; --i) fdt_del_mem_rsv(tree, i);
}

int dt_find_or_add_chosen(void *tree) {
  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(tree, 0, "chosen");
  return chosen;
}

// Placeholders of the final widths: the exit callback overwrites them in place once the final
// memory map is known, when the packed tree can no longer grow.
bool dt_write_placeholders(void *tree, int chosen) {
  uint8_t ones[8];
  for (uint8_t &b : ones) b = 0xff;
  return fdt_setprop(tree, chosen, "tarpo,uefi-mmap-start", ones, 8) == 0 &&
         fdt_setprop(tree, chosen, "tarpo,uefi-mmap-size", ones, 4) == 0 &&
         fdt_setprop(tree, chosen, "tarpo,uefi-mmap-desc-size", ones, 4) == 0 &&
         fdt_setprop(tree, chosen, "tarpo,uefi-mmap-desc-ver", ones, 4) == 0;
}

bool dt_write_chosen(void *tree, const char *command_line) {
  int chosen = dt_find_or_add_chosen(tree);
  if (chosen < 0) return false;
  if (command_line != nullptr && command_line[0] != '\0' &&
      fdt_setprop(tree, chosen, "bootargs", command_line, int(strlen(command_line) + 1)) != 0)
    return false;
  chosen = fdt_subnode_offset(tree, 0, "chosen");  // the write above may have moved it
  uint8_t system_table[8];
  put_be64(system_table, reinterpret_cast<uint64_t>(firmware_system_table));
  if (fdt_setprop(tree, chosen, "tarpo,uefi-system-table", system_table, 8) != 0) return false;
  if (!dt_write_placeholders(tree, chosen)) return false;
  if (kaslr_off & 1) return true;
  uint8_t seed[8];
  if (efi_get_random_bytes(sizeof seed, seed) != EFI_SUCCESS) return true;  // no seed, no fuss
  return fdt_setprop(tree, chosen, "kaslr-seed", seed, 8) == 0;
}

bool dt_construct(void *tree, const TreeSource &source, const char *command_line) {
  bool built = source.tree != nullptr ? dt_copy_source(tree, source) : dt_create_empty(tree);
  if (!built) return false;
  dt_drop_reservations(tree);
  if (!dt_write_chosen(tree, command_line)) return false;
  fdt_pack(tree);
  return true;
}

// Releases, in reverse order of acquisition, what the build held, and closes the attempt.
EFI_STATUS dt_fail(uint64_t tree, const TreeSource &source, ExitCallbackContext *context) {
  if (tree != 0) pages_release(DEVICE_TREE_BUFFER_SIZE, tree);
  if (source.from_files) pages_release(source.size, reinterpret_cast<uint64_t>(source.tree));
  if (context->virtual_map != nullptr) boot_services()->FreePool(context->virtual_map);
  log_emit(SEVERITY_ERROR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}

void write_be_inplace(void *tree, int chosen, const char *name, uint64_t value, int width,
                      int *failed) {
  if (*failed) return;
  uint8_t bytes[8];
  if (width == 8)
    put_be64(bytes, value);
  else
    put_be32(bytes, uint32_t(value));
  if (fdt_setprop_inplace(tree, chosen, name, bytes, width) != 0) *failed = 1;
}

}  // namespace

void *dt_find_firmware_tree(uint64_t *size) {
  void *tree = config_table_find(EFI_DTB_TABLE_GUID);
  if (tree == nullptr) return nullptr;
  if (fdt_check_header(tree) != 0) {
    log_emit(SEVERITY_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(tree);
  return tree;
}

// Runs between the final GetMemoryMap and ExitBootServices (twice on the retry): no
// allocation, no console, no firmware call.
EFI_STATUS dt_record_memmap(MemoryMapRecord *record, void *context_pointer) {
  auto *context = static_cast<ExitCallbackContext *>(context_pointer);
  context->map_record = record;
  auto *descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->map_descriptors);
  if (!(virtual_map_off & 1) &&
      !handover_virtual_map_fits(descriptors, record->memory_map_size, record->descriptor_size,
                                 context->virtual_map_capacity))
    return EFI_BUFFER_TOO_SMALL;  // more runtime regions than the buffer was sized for
  handover_build_virtual_map(descriptors, record->memory_map_size, record->descriptor_size,
                             context->virtual_map, &context->virtual_map_entries);
  void *tree = context->device_tree;
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  int failed = 0;
  write_be_inplace(tree, chosen, "tarpo,uefi-mmap-start",
                   reinterpret_cast<uint64_t>(record->map_descriptors), 8, &failed);
  write_be_inplace(tree, chosen, "tarpo,uefi-mmap-size", record->memory_map_size, 4, &failed);
  write_be_inplace(tree, chosen, "tarpo,uefi-mmap-desc-size", record->descriptor_size, 4, &failed);
  write_be_inplace(tree, chosen, "tarpo,uefi-mmap-desc-ver", record->descriptor_version, 4,
                   &failed);
  return failed ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

EFI_STATUS dt_build_and_exit(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                             uint64_t kernel_address, const char *command_line) {
  ExitCallbackContext context = {};
  TreeSource source = {nullptr, 0, false};
  uint64_t descriptor_size = 0;
  uint32_t descriptor_version = 0;
  if (!(virtual_map_off & 1)) {
    EFI_STATUS status = handover_alloc_virtual_map(reinterpret_cast<void **>(&context.virtual_map),
                                                   &descriptor_size, &descriptor_version,
                                                   &context.virtual_map_capacity);
    if (status != EFI_SUCCESS) {
      context.virtual_map = nullptr;
      log_emit(SEVERITY_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
      log_emit(SEVERITY_ERROR "ERROR: Failed to update FDT and exit boot services\n");
      return status;
    }
  }
  if (dt_source_from_files(image, command_line, &source) != EFI_SUCCESS)
    return dt_fail(0, source, &context);
  dt_choose_source(&source);
  log_emit(SEVERITY_INFO "Exiting boot services...\n");

  uint64_t tree = 0;
  if (pages_alloc_below(DEVICE_TREE_BUFFER_SIZE, &tree, NO_LIMIT) != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    return dt_fail(0, source, &context);
  }
  void *fdt = reinterpret_cast<void *>(tree);
  if (!dt_construct(fdt, source, command_line)) {
    log_emit(SEVERITY_ERROR "ERROR: Unable to construct new device tree.\n");
    return dt_fail(tree, source, &context);
  }
  context.device_tree = fdt;
  if (handover_leave_boot_services(image_handle, &context, &dt_record_memmap) != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Exit boot services failed.\n");
    return dt_fail(tree, source, &context);
  }
  handover_install_virtual_map(&context);
  kernel_jump(kernel_address, fdt, fdt_totalsize(fdt));
  // Only a stand-in for the processor comes back here; boot services are gone, so the caller
  // must release nothing.
  return EFI_SUCCESS;
}

}  // namespace zimg
