// The kernel's device tree from arbitrary bytes: a "dtb=" file, or a tree that the firmware
// publishes, run through the whole device-tree step up to and through the exit (the jump lands
// in the host's stand-in for the processor). The firmware's tree sits in a heap block of
// exactly its header's total size, so a read past it is caught; the file lies in the stub's
// own pages, as the file loader reads it.
//
// Input: a mode byte (bit 0: the bytes are a "dtb=" file, else the firmware's tree; bit 1:
// a firmware tree as well; bit 2: "nokaslr"; bit 3: an RNG; bit 4: runtime virtual map on;
// bit 5: a stale map key at the first exit; bit 6: an empty command line), then the tree.
//
// Checked: the kernel is entered exactly when the step succeeds; its tree is valid, carries no
// memory reservations, and /chosen holds the command line, the system table and the final
// memory map's values (never the placeholders); a failure holds nothing of the step's own;
// no firmware call follows the exit, and nothing but the memory-map services between a stale
// exit and its retry.
#include <libfdt.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/devicetree.h"
#include "boot/options.h"
#include "firmware/firmware.h"
#include "firmware/optfiles.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_fs.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;

constexpr uint64_t MAX_TREE = DEVICE_TREE_BUFFER_SIZE + 0x10000;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "broken: %s\n", what);
    abort();
  }
}

uint64_t be(const void *p, int width) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[i];
  return v;
}

// A /chosen property of exactly `width` bytes, as a big-endian number; false when absent.
bool chosen_value(const void *tree, const char *name, int width, uint64_t *value) {
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return false;
  int length = 0;
  const void *p = fdt_getprop(tree, chosen, name, &length);
  if (p == nullptr || length != width) return false;
  *value = be(p, width);
  return true;
}

void check_kernel_tree(fakefw::FakeFirmware &fw, const void *tree, const char *command_line) {
  check(fdt_check_header(tree) == 0, "the kernel's tree is valid");
  check(fdt_num_mem_rsv(tree) == 0, "no memory reservations reach the kernel");
  auto *record = static_cast<MemoryMapRecord *>(fw.table(TARPO_EFI_MEMORY_MAP_TABLE_GUID));
  check(record != nullptr, "the final memory map is installed");
  uint64_t v = 0;
  check(chosen_value(tree, "tarpo,uefi-system-table", 8, &v) &&
            v == reinterpret_cast<uint64_t>(fw.system_table()),
        "the system table");
  check(chosen_value(tree, "tarpo,uefi-mmap-start", 8, &v) &&
            v == reinterpret_cast<uint64_t>(record->map_descriptors),
        "the final map's descriptors");
  check(chosen_value(tree, "tarpo,uefi-mmap-size", 4, &v) && v == uint32_t(record->memory_map_size),
        "the final map's size");
  check(chosen_value(tree, "tarpo,uefi-mmap-desc-size", 4, &v) &&
            v == uint32_t(record->descriptor_size),
        "the final map's descriptor size");
  check(chosen_value(tree, "tarpo,uefi-mmap-desc-ver", 4, &v) && v == record->descriptor_version,
        "the final map's descriptor version");
  if (command_line[0] != '\0') {
    int length = 0;
    const char *args = static_cast<const char *>(
        fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "bootargs", &length));
    check(args != nullptr && length == int(strlen(command_line) + 1) &&
              memcmp(args, command_line, size_t(length)) == 0,
          "the command line as bootargs");
  }
}

// Calls between the first ExitBootServices and the last may only be the memory-map services.
void check_exit_window(const std::vector<std::string> &calls) {
  size_t first = calls.size(), last = calls.size();
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i] == "ExitBootServices") {
      if (first == calls.size()) first = i;
      last = i;
    }
  for (size_t i = first + 1; i < last; ++i)
    check(calls[i] == "GetMemoryMap", "only the map is read between the two exits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  uint8_t mode = data[0];
  std::vector<uint8_t> tree(data + 1, data + size);
  bool from_file = mode & 1;

  fakefw::reset_loader_options();
  fakefw::fake_cpu_reset();
  optfiles_path_parser = nullptr;
  fakefw::FirmwareOptions options;
  options.regions = {{EfiConventionalMemory, 2048}};
  fakefw::FakeFirmware fw(options);
  fw.install_as_current_table();
  EFI_MEMORY_DESCRIPTOR runtime{EfiRuntimeServicesCode, 0, 0x7f000000, 0, 16,
                                EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
  fw.add_descriptor(runtime);
  kaslr_off = (mode >> 2) & 1;
  virtual_map_off = (mode & 0x10) ? 0 : 1;
  if (mode & 8) fw.install_rng();
  if (mode & 0x20) fw.fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  const char *command_line = (mode & 0x40) ? "" : "console=ttyAMA0 dtb=board.dtb";

  fakefw::FakeVolume volume(fw);
  fw.loaded_image()->DeviceHandle = volume.handle();
  if (from_file) {
    volume.add_file(u"board.dtb", tree);
    fw.set_load_options_utf16(u"console=ttyAMA0 dtb=board.dtb");
  }
  // The firmware's table is as long as its header says (the firmware vouches for that much);
  // a header too short to say it leaves the bytes as they are.
  std::vector<uint8_t> firmware_tree = from_file ? std::vector<uint8_t>{0xd0, 0x0d, 0xfe, 0xed} : tree;
  if (firmware_tree.size() >= 8) {
    uint64_t total = be(firmware_tree.data() + 4, 4);
    if (total > MAX_TREE) return 0;  // larger than the kernel's buffer: refused, not worth the time
    firmware_tree.resize(total, 0);
  }
  std::unique_ptr<uint8_t[]> table_block(new uint8_t[firmware_tree.size() + 1]);
  std::copy(firmware_tree.begin(), firmware_tree.end(), table_block.get());
  if (!from_file || (mode & 2)) fw.install_table(EFI_DTB_TABLE_GUID, table_block.get());

  EFI_STATUS status =
      dt_build_and_exit(fw.image_handle(), fw.loaded_image(), 0x40000000, command_line);

  check(fw.calls_after_exit().empty(), "no firmware call after the exit");
  check_exit_window(fw.calls());
  check(fw.faults().empty(), "nothing freed twice or never held");
  bool entered = !fakefw::fake_cpu().entries.empty();
  check(entered == (status == EFI_SUCCESS), "the kernel is entered exactly on success");
  if (entered) {
    const auto &entry = fakefw::fake_cpu().entries.back();
    check(entry.entry == 0x40000000 && entry.x1 == 0 && entry.x2 == 0 && entry.x3 == 0,
          "the kernel's first byte, with the tree alone");
    check_kernel_tree(fw, reinterpret_cast<const void *>(entry.x0), command_line);
  } else {
    // A failed exit leaves its installed map record; nothing else of the step stays.
    void *record = fw.table(TARPO_EFI_MEMORY_MAP_TABLE_GUID);
    for (const auto &a : fw.outstanding())
      check(a.pool && reinterpret_cast<void *>(a.address) == record,
            "a failure holds nothing but an installed map");
  }
  optfiles_path_parser = nullptr;
  fakefw::reset_loader_options();
  return 0;
}
