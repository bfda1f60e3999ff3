// Device trees that pass the header check but are broken inside must be refused before the
// library walks them: it trusts the blocks the header describes, so a broken tree would have it
// move memory it does not own or walk for ever. Found by the device-tree fuzz target.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <vector>

#include "boot/devicetree.h"
#include "boot/options.h"
#include "firmware/optfiles.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_fs.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

void put_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// A sound header over blocks of 0x01 bytes: the reservation map never reaches an entry of size
// zero before the tree ends, so its length cannot be told.
std::vector<uint8_t> tree_with_endless_reservations() {
  std::vector<uint8_t> tree(104, 0x01);
  const uint32_t header[10] = {FDT_MAGIC, 104, 56, 40, 72, 17, 16, 0, 32, 16};
  for (int i = 0; i < 10; ++i) put_be32(&tree[4 * i], header[i]);
  return tree;
}

// A tree whose one property claims a length that carries the walk's offset round past 2^31.
std::vector<uint8_t> tree_with_wrapping_property() {
  std::vector<uint8_t> tree(256);
  fdt_create_empty_tree(tree.data(), int(tree.size()));
  fdt_setprop(tree.data(), 0, "p", "abcd", 4);
  fdt_pack(tree.data());
  tree.resize(fdt_totalsize(tree.data()));
  int property = fdt_first_property_offset(tree.data(), 0);
  put_be32(&tree[fdt_off_dt_struct(tree.data()) + property + 4], 0xfffffff4);
  return tree;
}

struct HostileCase {
  const char *name;
  std::vector<uint8_t> (*tree)();
  bool from_file;
};

class HostileTree : public ::testing::Test {
 protected:
  LoaderOptionsGuard options_;
};

void expect_refused(const HostileCase &c) {
  SCOPED_TRACE(c.name);
  fake_cpu_reset();
  zimg::optfiles_path_parser = nullptr;
  zimg::virtual_map_off = 1;
  zimg::kaslr_off = 1;
  FirmwareOptions options;
  options.regions = {{EfiConventionalMemory, 2048}};
  FakeFirmware fw(options);
  fw.install_as_current_table();
  FakeVolume volume(fw);
  fw.loaded_image()->DeviceHandle = volume.handle();
  std::vector<uint8_t> tree = c.tree();
  alignas(8) uint8_t table[256];
  std::memcpy(table, tree.data(), tree.size());
  if (c.from_file) {
    volume.add_file(u"t.dtb", tree);
    fw.set_load_options_utf16(u"dtb=t.dtb");
  } else {
    fw.install_table(EFI_DTB_TABLE_GUID, table);
  }

  EFI_STATUS status = zimg::dt_build_and_exit(fw.image_handle(), fw.loaded_image(), 0x40000000, "");

  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_TRUE(fake_cpu().entries.empty());
  EXPECT_NE(fw.conout_text().find("ERROR: Unable to construct new device tree."), std::string::npos);
  EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
  EXPECT_EQ(std::memcmp(table, tree.data(), tree.size()), 0) << "the firmware's tree is left alone";
  zimg::optfiles_path_parser = nullptr;
}

// libfdt's fdt_open_into takes fdt_num_mem_rsv's error code as a count and copies a negative
// size: the boot would crash on such a tree.
TEST_F(HostileTree, ReservationMapThatCannotBeWalkedIsRefused) {
  expect_refused({"in a dtb= file", tree_with_endless_reservations, true});
  expect_refused({"in the firmware's table", tree_with_endless_reservations, false});
}

// libfdt's tag walk never ends on a property whose length wraps the offset (fdt_check_full
// hangs as well): the boot would hang on such a tree.
TEST_F(HostileTree, WrappingPropertyIsRefused) {
  expect_refused({"in a dtb= file", tree_with_wrapping_property, true});
  expect_refused({"in the firmware's table", tree_with_wrapping_property, false});
}

}  // namespace
