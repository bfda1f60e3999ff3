// Whole boots, zimg_entry from its first call to the jump, against a fake firmware that offers
// everything the stub can use: the kernel that arrives, the tables in their order, the device
// tree and final memory map the kernel is given, the virtual addresses, and a sweep that fails
// every firmware call of the boot once and checks what is left behind.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/entry.h"
#include "boot/exit.h"
#include "boot/options.h"
#include "firmware/optfiles.h"
#include "firmware/pages.h"
#include "tables/initrd.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_fs.h"
#include "tests/fakefw/fake_gop.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_payload.h"
#include "tests/fakefw/fake_smbios.h"
#include "tests/fakefw/fake_tcg.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;
using namespace zimg;

constexpr uint64_t F = VIRTUAL_MAP_FIRST_ADDRESS;
// 2 MiB, used in two roles below: the size of the device tree's allocation, and the length of the
// runtime code region, which sets where the next virtual address falls.
constexpr uint64_t M2 = 0x200000;
// Larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, so code that walks the map as a plain array
// goes wrong from the second descriptor on.
constexpr uint64_t STRIDE = 48;
constexpr uint64_t RUNTIME = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// An array and not a pointer, so that sizeof counts the terminating zero, which the bootargs
// comparison needs.
const char COMMAND_LINE[] = "console=ttyAMA0 initrd=initrd.img";

std::vector<uint8_t> test_kernel() {
  std::vector<uint8_t> k(0x40000);
  // The product alone repeats every 256 bytes; the shifted term changes every 2048, so a block
  // that lands in the wrong place shows. Byte 0 is 0, while byte 2048 is 26624 + 1, cut to 1.
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 13 + (i >> 11));
  return k;
}

// The runtime regions have fixed addresses so that their virtual addresses can be predicted. The
// second starts 0x3000 past a 64 KiB boundary, and the reserved region between them lacks the
// runtime attribute, so it must get no virtual address.
FirmwareOptions machine() {
  FirmwareOptions o;
  o.descriptor_size = STRIDE;
  o.regions.push_back({EfiRuntimeServicesCode, 512, RUNTIME, 0x7c000000, false});
  o.regions.push_back({EfiReservedMemoryType, 16, EFI_MEMORY_WB, 0x7e000000, false});
  o.regions.push_back({EfiRuntimeServicesData, 3, RUNTIME, 0x7f003000, false});
  return o;
}

// The firmware's own tree: a console path in /chosen and two memory reservations.
std::vector<uint8_t> firmware_tree() {
  std::vector<uint8_t> t(0x4000);
  fdt_create_empty_tree(t.data(), int(t.size()));
  fdt_setprop_string(t.data(), 0, "model", "fake-board");
  int chosen = fdt_add_subnode(t.data(), 0, "chosen");
  fdt_setprop_string(t.data(), chosen, "stdout-path", "/pl011@9000000");
  fdt_add_mem_rsv(t.data(), 0x40000000, 0x10000);
  fdt_add_mem_rsv(t.data(), 0x48000000, 0x1000);
  fdt_pack(t.data());
  // After packing, the total size is what the tree really uses, so the vector ends where the tree
  // does.
  t.resize(fdt_totalsize(t.data()));
  return t;
}

std::vector<uint8_t> tcg12_log() {
  std::vector<uint8_t> log(40, 0);
  // A TCG 1.2 event has a 32-byte header with its data size at offset 28. Size 8 gives 32 + 8 = 40
  // bytes, so this one event fills the log exactly.
  log[4] = 8, log[28] = 8;
  return log;
}

// A fresh firmware and its devices for one boot. The processor recorder, the payload and the path
// parser are global, so two Machines must not be in use at once; each constructor sets them anew.
struct Machine {
  Machine() {
    // A jump left over from an earlier boot would make entered() see two entries and answer false.
    fake_cpu_reset();
    fake_payload_set(fake_payload_pack(kernel, uint32_t(kernel.size())));
    fake_payload_set_code_size(0x20000);
    optfiles_path_parser = nullptr;
    // The image's own device is the volume that holds initrd.img, which is how the "initrd="
    // option finds its file.
    fw.loaded_image()->DeviceHandle = own.handle();
    fw.set_load_options_utf16(utf16(COMMAND_LINE));
    // 70000 bytes are 17 pages and 368 bytes, so the length is not a whole number of pages.
    own.add_file(u"initrd.img", std::vector<uint8_t>(70000, 0x1d));
    fw.install_rng({0x5e, 0xed, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc});
    smbios.add(smbios_processor(1, 0x0a160001, 2, {"CPU0", "listed"}));
    // The log's start is given twice because its only event is both the first and the last.
    tcg2.set_event_log(1, {EFI_SUCCESS, reinterpret_cast<uint64_t>(log.data()),
                           reinterpret_cast<uint64_t>(log.data()), 0});
    fw.install_table(EFI_DTB_TABLE_GUID, dtb.data());
  }
  ~Machine() { optfiles_path_parser = nullptr; }
  EFI_STATUS boot() { return zimg_entry(fw.image_handle(), fw.system_table()); }
  bool entered() const { return fake_cpu().entries.size() == 1; }
  // Valid only after a boot that jumped; at() throws when there is no entry.
  const void *tree() const { return reinterpret_cast<const void *>(fake_cpu().entries.at(0).x0); }
  MemoryMapRecord *record() const {
    return static_cast<MemoryMapRecord *>(fw.table(TARPO_EFI_MEMORY_MAP_TABLE_GUID));
  }
  // An allocation the kernel can find: a table, or the initrd that its table locates.
  bool reachable(const Allocation &a) {
    // Only the start of an allocation is compared, so a table placed inside a larger block would
    // not count as reachable.
    const EFI_SYSTEM_TABLE *st = fw.system_table();
    for (uint64_t i = 0; i < st->NumberOfTableEntries; ++i)
      if (reinterpret_cast<uint64_t>(st->ConfigurationTable[i].VendorTable) == a.address)
        return true;
    auto *initrd = static_cast<const InitrdLocationTable *>(fw.table(TARPO_EFI_INITRD_MEDIA_GUID));
    return initrd && !a.pool && a.address == initrd->load_address;
  }

  // Members are built in this order and destroyed in reverse. The buffers come before the
  // firmware, whose tables point into them, and the devices come after it because they hold on to
  // it.
  LoaderOptionsGuard options;
  std::vector<uint8_t> kernel = test_kernel();
  std::vector<uint8_t> dtb = firmware_tree(), dtb_copy = dtb;
  std::vector<uint8_t> log = tcg12_log();
  FakeFirmware fw{machine()};
  FakeVolume own{fw};
  FakeSmbios smbios{fw};
  FakeTcg2 tcg2{fw};
  FakeGop gop{fw, {gop_mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor)}, 0, true};
};

struct Prop {
  std::vector<uint8_t> bytes;
  bool present = false;
  // Device tree cells are big-endian: 00 00 00 30 gives 48. Values wider than 8 bytes would lose
  // their leading bytes.
  uint64_t be() const {
    uint64_t v = 0;
    for (uint8_t b : bytes) v = v << 8 | b;
    return v;
  }
};
// The bytes are copied out of the tree. A missing /chosen node ends like a missing property, with
// present false, because libfdt answers NULL for a negative node offset.
Prop chosen_prop(const void *tree, const char *name) {
  Prop p;
  int len = 0;
  auto *v =
      static_cast<const uint8_t *>(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &len));
  if (v) p.bytes.assign(v, v + len), p.present = true;
  return p;
}

TEST(BootFlow, KernelArrivesWholeAndIsEnteredWithItsTree) {
  Machine m;
  ASSERT_EQ(m.boot(), EFI_SUCCESS) << m.fw.conout_text();
  ASSERT_TRUE(m.entered());
  const KernelEntry &e = fake_cpu().entries[0];
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(e.entry), m.kernel.data(), m.kernel.size()),
            0);
  EXPECT_EQ(e.entry % 0x10000, 0u);
  EXPECT_EQ(fdt_check_header(m.tree()), 0);
  // The arm64 boot protocol passes the tree in x0 and requires x1 to x3 to be zero.
  EXPECT_EQ(e.x1, 0u);
  EXPECT_EQ(e.x2, 0u);
  EXPECT_EQ(e.x3, 0u);
  EXPECT_TRUE(m.fw.exited());
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(m.fw.calls_after_exit().empty()) << m.fw.calls_after_exit().front();
  EXPECT_TRUE(m.fw.faults().empty());
  EXPECT_EQ(m.dtb, m.dtb_copy);  // the firmware's tree is read in place, never written
}

TEST(BootFlow, TablesAreInstalledInTheirOrder) {
  Machine m;
  ASSERT_EQ(m.boot(), EFI_SUCCESS);
  // The device tree table leads because the Machine constructor installs it before the boot
  // starts.
  const EFI_GUID expected[] = {EFI_DTB_TABLE_GUID,
                               TARPO_EFI_DISPLAY_INFO_TABLE_GUID,
                               TARPO_EFI_MEASURE_LOG_TABLE_GUID,
                               TARPO_EFI_INITRD_MEDIA_GUID,
                               TARPO_EFI_BOOT_SEED_TABLE_GUID,
                               TARPO_EFI_RESERVATION_TABLE_GUID,
                               TARPO_EFI_MEMORY_MAP_TABLE_GUID};
  std::vector<EFI_GUID> order = m.fw.table_order();
  ASSERT_EQ(order.size(), std::size(expected));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_TRUE(order[i] == expected[i]) << i;
}

TEST(BootFlow, ChosenDescribesTheFinalMemoryMap) {
  Machine m;
  ASSERT_EQ(m.boot(), EFI_SUCCESS);
  const void *tree = m.tree();
  MemoryMapRecord *record = m.record();
  ASSERT_NE(record, nullptr);
  // The firmware's tree came with two reservations; the kernel's copy must have none.
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_EQ(chosen_prop(tree, "bootargs").bytes,
            std::vector<uint8_t>(COMMAND_LINE, COMMAND_LINE + sizeof COMMAND_LINE));
  EXPECT_EQ(chosen_prop(tree, "stdout-path").present, true);
  EXPECT_EQ(chosen_prop(tree, "kaslr-seed").bytes.size(), 8u);
  struct {
    const char *name;
    // Checked apart from the value, since be() gives the same number for a 4-byte and an 8-byte
    // property.
    size_t width;
    uint64_t value;
  } expected[] = {
      {"tarpo,uefi-system-table", 8, reinterpret_cast<uint64_t>(m.fw.system_table())},
      {"tarpo,uefi-mmap-start", 8, reinterpret_cast<uint64_t>(record->map_descriptors)},
      {"tarpo,uefi-mmap-size", 4, record->memory_map_size},
      {"tarpo,uefi-mmap-desc-size", 4, STRIDE},
      {"tarpo,uefi-mmap-desc-ver", 4, record->descriptor_version},
  };
  for (const auto &x : expected) {
    Prop p = chosen_prop(tree, x.name);
    EXPECT_EQ(p.bytes.size(), x.width) << x.name;
    EXPECT_EQ(p.be(), x.value) << x.name;
  }

  // The record is the firmware's map at the exit, descriptor for descriptor.
  std::vector<EFI_MEMORY_DESCRIPTOR> final_map = m.fw.memory_map();
  // Must hold before the loop, which reads one record descriptor for each entry of the firmware's
  // map.
  ASSERT_EQ(record->memory_map_size, final_map.size() * STRIDE);
  bool kernel_code = false, tree_data = false;
  uint64_t kernel_at = fake_cpu().entries[0].entry, tree_at = reinterpret_cast<uint64_t>(tree);
  for (size_t i = 0; i < final_map.size(); ++i) {
    const EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor_at(record->map_descriptors, i * STRIDE);
    // VirtualStart is not compared here; the next test checks it for the runtime regions.
    EXPECT_EQ(d->Type, final_map[i].Type) << i;
    EXPECT_EQ(d->PhysicalStart, final_map[i].PhysicalStart) << i;
    EXPECT_EQ(d->NumberOfPages, final_map[i].NumberOfPages) << i;
    EXPECT_EQ(d->Attribute, final_map[i].Attribute) << i;
    uint64_t end = d->PhysicalStart + d->NumberOfPages * 4096;
    if (kernel_at >= d->PhysicalStart && kernel_at < end) kernel_code = d->Type == EfiLoaderCode;
    // The whole 2 MiB must lie within one descriptor. Both flags start false, so a kernel or tree
    // that no descriptor covers fails too.
    if (tree_at >= d->PhysicalStart && tree_at + M2 <= end) tree_data = d->Type == EfiLoaderData;
  }
  EXPECT_TRUE(kernel_code);
  EXPECT_TRUE(tree_data);
}

TEST(BootFlow, RuntimeRegionsGetTheirVirtualAddresses) {
  Machine m;
  ASSERT_EQ(m.boot(), EFI_SUCCESS);
  MemoryMapRecord *record = m.record();
  std::vector<std::pair<uint64_t, uint64_t>> runtime;  // physical, virtual
  for (uint64_t off = 0; off < record->memory_map_size; off += STRIDE) {
    const EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor_at(record->map_descriptors, off);
    if (d->Attribute & EFI_MEMORY_RUNTIME) runtime.push_back({d->PhysicalStart, d->VirtualStart});
  }
  // The first region is 2 MiB long, so the second follows at F + M2 and keeps its 0x3000 offset
  // within a 64 KiB block. The physical gap between the two is not carried over.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0x7c000000, F},
                                                               {0x7f003000, F + M2 + 0x3000}};
  EXPECT_EQ(runtime, expected);
  ASSERT_TRUE(m.fw.virtual_map_set());
  ASSERT_EQ(m.fw.virtual_map().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m.fw.virtual_map()[i].PhysicalStart, expected[i].first);
    EXPECT_EQ(m.fw.virtual_map()[i].VirtualStart, expected[i].second);
  }
}

TEST(BootFlow, OnlyWhatTheKernelIsGivenStaysAllocated) {
  Machine m;
  ASSERT_EQ(m.boot(), EFI_SUCCESS);
  uint64_t kernel_at = fake_cpu().entries[0].entry, tree_at = reinterpret_cast<uint64_t>(m.tree());
  int unreferenced_pools = 0;
  bool command_line = false;
  for (const Allocation &a : m.fw.outstanding()) {
    if (m.reachable(a)) continue;
    if (!a.pool) {
      // Sizes are compared exactly, so extra pages kept from aligning the kernel or the tree would
      // fail here.
      bool known = (a.address == kernel_at && a.type == EfiLoaderCode &&
                    a.size == granule_round_up(m.kernel.size())) ||
                   (a.address == tree_at && a.size == M2);
      EXPECT_TRUE(known) << m.fw.describe_outstanding();
      continue;
    }
    // The command line and the virtual-map buffer: handed over, never freed.
    ++unreferenced_pools;
    // Joined with |= because the two pools may come in either order.
    command_line |= std::strcmp(reinterpret_cast<const char *>(a.address), COMMAND_LINE) == 0;
  }
  EXPECT_EQ(unreferenced_pools, 2) << m.fw.describe_outstanding();
  EXPECT_TRUE(command_line);
}

// The k-th call that could be failed: CopyMem and SetMem are only noted.
std::string failable_name(const FakeFirmware &fw, size_t k) {
  // The name test comes first, so k counts down only on calls that can fail. With k = 1 and the
  // calls A, CopyMem, B, A lowers k to 0, CopyMem is passed over and B is returned.
  for (const std::string &name : fw.calls())
    if (name != "CopyMem" && name != "SetMem" && k-- == 0) return name;
  return "?";
}

// Every failable call of a full boot, failed once. Either the boot still reaches the kernel, or
// zimg_entry returns an error with nothing left but the tables the kernel would have read.
TEST(BootFlow, EveryFailedCallLeavesOnlyWhatItMay) {
  size_t calls = 0;
  {
    // In a scope of its own, so this Machine is gone before the sweep builds the next one on the
    // same global state.
    Machine m;
    ASSERT_EQ(m.boot(), EFI_SUCCESS);
    calls = m.fw.failable_count();
  }
  // With a count of zero the sweep would run no boot and still pass.
  ASSERT_GT(calls, 20u);
  // Two statuses, because callers may branch on the value: ExitBootServices, for one, answers
  // EFI_INVALID_PARAMETER for a stale map key, which calls for a new map and another try.
  for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER}) {
    for (size_t k = 0; k < calls; ++k) {
      Machine m;
      m.fw.fail_call_index(k, status);
      EFI_STATUS result = m.boot();
      // Set after the boot, since the name is looked up among the calls that boot recorded.
      SCOPED_TRACE("failable call " + std::to_string(k) + " (" + failable_name(m.fw, k) + ")");
      EXPECT_TRUE(m.fw.faults().empty()) << m.fw.faults().front();
      EXPECT_EQ(m.dtb, m.dtb_copy);
      if (m.entered()) {
        EXPECT_EQ(result, EFI_SUCCESS);
        EXPECT_TRUE(m.fw.exited());
        EXPECT_TRUE(m.fw.calls_after_exit().empty());
        continue;
      }
      EXPECT_TRUE(efi_error(result));
      // An error may be returned only while boot services still run, as the firmware needs them to
      // carry on.
      EXPECT_FALSE(m.fw.exited());
      // A full boot installs this table, so a failed one must have taken it back; other tables may
      // stay.
      EXPECT_EQ(m.fw.table(TARPO_EFI_DISPLAY_INFO_TABLE_GUID), nullptr);
      // Stricter than after a successful boot: kernel pages, tree pages, command line and
      // virtual-map buffer must all have been freed.
      for (const Allocation &a : m.fw.outstanding())
        EXPECT_TRUE(m.reachable(a)) << m.fw.describe_outstanding();
    }
  }
}

}  // namespace
