// The hand-over sequence: the order in which the kernel's tables appear, the runtime-properties
// veto, the memory-reservation record and its failures, the initrd limit, and what stays when
// the last step fails.
#include "boot/handover.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/options.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/optfiles.h"
#include "tables/gfx_request.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_fs.h"
#include "tests/fakefw/fake_gop.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_smbios.h"
#include "tests/fakefw/fake_tcg.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;
using zimg::TARPO_EFI_BOOT_SEED_TABLE_GUID;
using zimg::TARPO_EFI_DISPLAY_INFO_TABLE_GUID;
using zimg::TARPO_EFI_INITRD_MEDIA_GUID;
using zimg::TARPO_EFI_MEASURE_LOG_TABLE_GUID;
using zimg::TARPO_EFI_MEMORY_MAP_TABLE_GUID;
using zimg::TARPO_EFI_RESERVATION_TABLE_GUID;

constexpr uint64_t GIB = 0x40000000;

// A TCG 1.2 log of one 40-byte entry.
std::vector<uint8_t> tcg12_log() {
  // A TCG 1.2 entry is a 32-byte header (PCR index, type, 20-byte digest, data size) followed by
  // its data: 32 + 8 makes the 40 bytes, so the length and the size at offset 28 must change
  // together.
  std::vector<uint8_t> log(40, 0);
  log[4] = 8;   // event type
  log[28] = 8;  // event size
  return log;
}

// Everything the sequence can publish: a GOP, a TCG2 log, an initrd file, an RNG.
struct Rig {
  // The fake firmware becomes the current table before anything else uses it, and the CPU record
  // is cleared because entered() expects exactly one entry. With everything false the set-up stops
  // there, which gives firmware with no graphics, log, initrd or RNG.
  explicit Rig(bool everything = true) {
    fw.install_as_current_table();
    fw.loaded_image()->DeviceHandle = own.handle();
    zimg::optfiles_path_parser = nullptr;
    fake_cpu_reset();
    if (!everything) return;
    gop.emplace(fw,
                std::vector<FakeGopMode>{gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)},
                0, true);
    tcg2.emplace(fw);
    // Format 1 is the TCG 1.2 log. Start and last entry are the same address because the log holds
    // a single entry; log is a member, so the address stays valid as long as the Rig.
    tcg2->set_event_log(1, {EFI_SUCCESS, reinterpret_cast<uint64_t>(log.data()),
                            reinterpret_cast<uint64_t>(log.data()), 0});
    own.add_file(u"initrd.img", std::vector<uint8_t>(5000, 0x3c));
    fw.set_load_options_utf16(u"initrd=initrd.img");
    fw.install_rng({9, 8, 7, 6});
  }
  // The path parser is a global, cleared at both ends so that one left by a test does not reach
  // the next.
  ~Rig() { zimg::optfiles_path_parser = nullptr; }
  EFI_STATUS run(uint64_t kernel = 0x48000000, const char *line = "initrd=initrd.img") {
    return zimg::handover_run(fw.image_handle(), fw.loaded_image(), kernel, line);
  }
  bool entered() const { return fake_cpu().entries.size() == 1; }

  // Members are destroyed in reverse order, so the volume, GOP and TCG2 fakes, each built on fw,
  // go before it, and tcg2 goes before the log it points into. Keep fw above them.
  LoaderOptionsGuard options;
  FakeFirmware fw;
  FakeVolume own{fw};
  std::vector<uint8_t> log = tcg12_log();
  std::optional<FakeGop> gop;
  std::optional<FakeTcg2> tcg2;
};

// Turns table GUIDs into short names so that a failed comparison is readable. An unknown GUID
// becomes "other" instead of being dropped, so an extra table also breaks the expected order.
std::vector<std::string> names(const std::vector<EFI_GUID> &order) {
  const std::pair<EFI_GUID, const char *> known[] = {
      {TARPO_EFI_DISPLAY_INFO_TABLE_GUID, "display"},   {TARPO_EFI_MEASURE_LOG_TABLE_GUID, "evlog"},
      {TARPO_EFI_INITRD_MEDIA_GUID, "initrd"},          {TARPO_EFI_BOOT_SEED_TABLE_GUID, "seed"},
      {TARPO_EFI_RESERVATION_TABLE_GUID, "memreserve"}, {TARPO_EFI_MEMORY_MAP_TABLE_GUID, "memmap"},
  };
  std::vector<std::string> out;
  for (const EFI_GUID &g : order) {
    std::string name = "other";
    for (const auto &[guid, n] : known)
      if (guid == g) name = n;
    out.push_back(name);
  }
  return out;
}

TEST(Handover, TablesAppearInTheirFixedOrderAndTheKernelIsEntered) {
  Rig r;
  FakeSmbios smbios(r.fw);
  smbios.add(smbios_processor(1, 0x1234, 2, {"S", "V"}));
  r.fw.clear_calls();
  ASSERT_EQ(r.run(), EFI_SUCCESS);
  EXPECT_TRUE(r.entered());
  // The platform check asks the firmware before any other step does.
  ASSERT_GE(r.fw.calls().size(), 2u);
  EXPECT_EQ(r.fw.calls()[0], "LocateProtocol");
  EXPECT_EQ(r.fw.calls()[1], "Smbios.GetNext");
  EXPECT_EQ(names(r.fw.table_order()), (std::vector<std::string>{"display", "evlog", "initrd",
                                                                 "seed", "memreserve", "memmap"}));
  auto *memreserve = static_cast<const uint8_t *>(r.fw.table(TARPO_EFI_RESERVATION_TABLE_GUID));
  ASSERT_NE(memreserve, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(memreserve, memreserve + 16), std::vector<uint8_t>(16, 0));
  for (const Allocation &a : r.fw.outstanding())
    if (a.address == reinterpret_cast<uint64_t>(memreserve)) {
      EXPECT_TRUE(a.pool);
      EXPECT_EQ(a.size, 16u);
      EXPECT_EQ(a.type, uint32_t(EfiLoaderData));
    }
}

struct VetoCase {
  const char *name;
  bool listed_cpu;  // the platform check keeps the virtual map
  int properties;   // -1: no table; else RuntimeServicesSupported
  bool novamap;
  bool set_virtual_map;  // SetVirtualAddressMap called
};

// 0x80 is the UEFI bit for SetVirtualAddressMap. 0x7f sets every bit below it and 0x8000 has a low
// byte of zero, so both veto the call. A set bit cannot bring the call back once novamap has ruled
// it out.
TEST(Handover, RuntimePropertiesCanOnlyRuleTheVirtualMapOut) {
  const VetoCase cases[] = {
      {"unlisted processor", false, -1, false, false},
      {"listed, no properties table", true, -1, false, true},
      {"listed, properties allow it", true, 0x80, false, true},
      {"listed, properties without 0x80", true, 0x7f, false, false},
      {"listed, 0x80 only above the low byte", true, 0x8000, false, false},
      {"listed, allowed, but novamap", true, 0xff, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(false);
    FakeSmbios smbios(r.fw);
    smbios.add(smbios_processor(1, c.listed_cpu ? 0x0a160001 : 0x1234, 2, {"S", "V"}));
    EFI_RT_PROPERTIES_TABLE properties{1, 8, uint32_t(c.properties)};
    if (c.properties >= 0) r.fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
    zimg::virtual_map_off = c.novamap;
    ASSERT_EQ(r.run(), EFI_SUCCESS);
    EXPECT_EQ(r.fw.count("SetVirtualAddressMap"), c.set_virtual_map ? 1u : 0u);
  }
}

// Service wrappers that refuse one kind of call and pass everything else to the fake.
struct Refuse {
  // Service pointers are plain functions with no context, so the real ones are kept in statics. A
  // test must save a pointer here before it swaps in the wrapper, or the wrapper would forward to
  // itself or to a stale pointer.
  static inline decltype(EFI_BOOT_SERVICES::AllocatePool) pool = nullptr;
  static inline decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) install = nullptr;
  static inline decltype(EFI_BOOT_SERVICES::AllocatePages) pages = nullptr;
  static inline std::vector<uint64_t> page_limits;
  static EFI_STATUS display_pool(EFI_MEMORY_TYPE type, UINTN size, void **out) {
    if (type == EfiACPIReclaimMemory && size == 64) return EFI_OUT_OF_RESOURCES;
    return pool(type, size, out);
  }
  static EFI_STATUS reservation_pool(EFI_MEMORY_TYPE type, UINTN size, void **out) {
    if (type == EfiLoaderData && size == 16) return EFI_OUT_OF_RESOURCES;
    return pool(type, size, out);
  }
  // A null table means removal in InstallConfigurationTable, so that is let through and only
  // publishing the record is refused.
  static EFI_STATUS reservation_install(const EFI_GUID *guid, void *table) {
    if (table && *guid == TARPO_EFI_RESERVATION_TABLE_GUID) return EFI_OUT_OF_RESOURCES;
    return install(guid, table);
  }
  static EFI_STATUS recording_pages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n,
                                    EFI_PHYSICAL_ADDRESS *a) {
    // For AllocateMaxAddress, *a carries the highest allowed address in and the allocated address
    // out, so it must be read before the call.
    if (t == AllocateMaxAddress) page_limits.push_back(*a);
    return pages(t, m, n, a);
  }
};

TEST(Handover, FailedReservationRecordIsReportedAndTheBootGoesOn) {
  struct {
    const char *name;
    bool at_install;
    std::string message;
  } cases[] = {
      {"allocation", false, "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"},
      {"installation", true, "EFI stub: ERROR: Failed to install memreserve config table!\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(false);
    EFI_BOOT_SERVICES *bs = r.fw.boot_services();
    Refuse::pool = bs->AllocatePool;
    Refuse::install = bs->InstallConfigurationTable;
    if (c.at_install)
      bs->InstallConfigurationTable = &Refuse::reservation_install;
    else
      bs->AllocatePool = &Refuse::reservation_pool;
    // The bare Rig and the empty line give the sequence nothing else to report, so the console can
    // be compared with the one message exactly.
    ASSERT_EQ(r.run(0x48000000, ""), EFI_SUCCESS);
    EXPECT_TRUE(r.entered());
    EXPECT_EQ(r.fw.table(TARPO_EFI_RESERVATION_TABLE_GUID), nullptr);
    EXPECT_EQ(r.fw.conout_text(), c.message);
    // What the kernel owns: the 2 MiB tree, the virtual map and the memory-map record; the
    // refused record went back.
    for (const Allocation &a : r.fw.outstanding())
      EXPECT_NE(a.size, 16u) << r.fw.describe_outstanding();
    EXPECT_TRUE(r.fw.faults().empty());
  }
}

TEST(Handover, InitrdLimitDependsOnlyOnTheKernelsGibibyte) {
  std::vector<std::vector<uint64_t>> limits;
  // Both addresses round down to 33 GiB, the second being 64 KiB short of 34 GiB, so the two runs
  // must ask for the same limits.
  for (uint64_t kernel : {33 * GIB, 34 * GIB - 0x10000}) {
    Rig r;
    Refuse::pages = r.fw.boot_services()->AllocatePages;
    Refuse::page_limits.clear();
    r.fw.boot_services()->AllocatePages = &Refuse::recording_pages;
    ASSERT_EQ(r.run(kernel), EFI_SUCCESS);
    ASSERT_NE(r.fw.table(TARPO_EFI_INITRD_MEDIA_GUID), nullptr);
    limits.push_back(Refuse::page_limits);
  }
  EXPECT_EQ(limits[0], limits[1]);
  const uint64_t hard = (1ull << 47) + 33 * GIB;
  bool seen = false;
  // A limit up to 64 KiB below the bound is accepted, which leaves room for rounding; one at or
  // above the bound does not count.
  for (uint64_t limit : limits[0]) seen |= limit < hard && limit >= hard - 0x10000;
  EXPECT_TRUE(seen) << "no allocation below 2^47 + 33 GiB";
}

TEST(Handover, FailedLastStepWithdrawsOnlyTheDisplayTable) {
  Rig r;
  r.fw.fail_call("ExitBootServices", 1, EFI_DEVICE_ERROR);
  // The firmware's EFI_DEVICE_ERROR is not passed on: handover_run reports EFI_LOAD_ERROR for a
  // failed last step.
  EXPECT_EQ(r.run(), EFI_LOAD_ERROR);
  EXPECT_FALSE(r.entered());
  EXPECT_EQ(r.fw.table(TARPO_EFI_DISPLAY_INFO_TABLE_GUID), nullptr);
  for (const EFI_GUID &g : {TARPO_EFI_MEASURE_LOG_TABLE_GUID, TARPO_EFI_INITRD_MEDIA_GUID,
                            TARPO_EFI_BOOT_SEED_TABLE_GUID, TARPO_EFI_RESERVATION_TABLE_GUID,
                            TARPO_EFI_MEMORY_MAP_TABLE_GUID})
    EXPECT_NE(r.fw.table(g), nullptr);
  // Removing the entry is not enough: the 64-byte block behind the display table must be freed
  // too.
  for (const Allocation &a : r.fw.outstanding()) EXPECT_NE(a.size, 64u) << "display table kept";
  EXPECT_TRUE(r.fw.faults().empty());
}

TEST(Handover, NoDisplayTableLeavesTheGraphicsModeAlone) {
  Rig r;  // a GOP whose current mode 0 differs from the requested one
  r.gop.reset();
  r.gop.emplace(r.fw,
                std::vector<FakeGopMode>{gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor),
                                         gop_mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor)},
                0, true);
  // Mode 1 exists and differs from the current mode 0, so the request could be met; only the
  // refused table allocation keeps the mode from changing.
  zimg::gfx_parse_request("mode=1");
  EFI_BOOT_SERVICES *bs = r.fw.boot_services();
  Refuse::pool = bs->AllocatePool;
  bs->AllocatePool = &Refuse::display_pool;
  ASSERT_EQ(r.run(), EFI_SUCCESS);
  EXPECT_TRUE(r.entered());
  EXPECT_EQ(r.fw.table(TARPO_EFI_DISPLAY_INFO_TABLE_GUID), nullptr);
  EXPECT_EQ(r.fw.count("GOP.QueryMode"), 0u);
  EXPECT_EQ(r.fw.count("GOP.SetMode"), 0u);
}

TEST(Handover, FailedGraphicsSetUpDropsTheDisplayTableButBoots) {
  Rig r(false);  // no graphics output at all
  // Here the table's allocation is not refused; the missing GOP is what makes the set-up fail, so
  // both the entry and the 64-byte block must be gone at the end.
  ASSERT_EQ(r.run(0x48000000, ""), EFI_SUCCESS);
  EXPECT_TRUE(r.entered());
  EXPECT_EQ(r.fw.table(TARPO_EFI_DISPLAY_INFO_TABLE_GUID), nullptr);
  for (const Allocation &a : r.fw.outstanding()) EXPECT_NE(a.size, 64u) << "display table kept";
  EXPECT_TRUE(r.fw.faults().empty());
}

}  // namespace
