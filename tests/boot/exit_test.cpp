// The exit: virtual addresses of runtime regions, the virtual-map buffer, ExitBootServices with
// its single retry and what each failure leaves installed, SetVirtualAddressMap and its
// fallback, and the kernel's entry registers.
#include "boot/exit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/options.h"
#include "firmware/firmware.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_pci.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

// Expected virtual addresses are written as offsets from this start of the runtime layout.
constexpr uint64_t F = zimg::VIRTUAL_MAP_FIRST_ADDRESS;
constexpr uint64_t K4 = 0x1000, K64 = 0x10000, M2 = 0x200000;
constexpr uint64_t RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
constexpr uint64_t STRIDE = 48;             // firmware descriptors are larger than the struct
constexpr uint64_t UNTOUCHED = 0x5a5a5a5a;  // VirtualStart planted before the walk

// One row of a test map. The expected address of a region that is not runtime is never compared,
// as such a region must keep the planted value.
struct Region {
  uint64_t start, pages;
  bool runtime;
  uint64_t expected_virtual;  // runtime regions only
};

// A firmware-style map: STRIDE bytes per descriptor, the tail bytes a per-descriptor pattern.
std::vector<uint8_t> make_map(const std::vector<Region> &regions) {
  std::vector<uint8_t> bytes(regions.size() * STRIDE);
  for (size_t i = 0; i < regions.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{EfiRuntimeServicesData, 0,
                            regions[i].start,       UNTOUCHED,
                            regions[i].pages,       regions[i].runtime ? RT : EFI_MEMORY_WB};
    if (!regions[i].runtime) d.Type = EfiConventionalMemory;
    // The pattern goes down first and the struct over its front, so only the tail behind the
    // struct keeps it. A copy of sizeof(EFI_MEMORY_DESCRIPTOR) bytes instead of the full stride
    // would lose that tail and be noticed.
    std::memset(&bytes[i * STRIDE], int(0xc0 + i), STRIDE);
    std::memcpy(&bytes[i * STRIDE], &d, sizeof d);
  }
  return bytes;
}
// Steps by STRIDE. Plain pointer arithmetic would step by the smaller struct and land inside the
// previous descriptor.
EFI_MEMORY_DESCRIPTOR *at(std::vector<uint8_t> &map, size_t i) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(&map[i * STRIDE]);
}

struct LayoutCase {
  const char *name;
  std::vector<Region> regions;
};

// The layout depends on virtual_map_off, a global that one of these tests sets, so each test holds
// the guard over the loader options.
class VirtualLayout : public ::testing::Test {
 protected:
  LoaderOptionsGuard options_;
};

// Regions are laid out in map order from F, each on a 64 KiB boundary plus its physical offset
// within 64 KiB. A region of at least 2 MiB whose physical start is 2 MiB aligned goes on a 2 MiB
// boundary, so that large mappings stay possible. The space used is rounded up to 64 KiB, offset
// included.
TEST_F(VirtualLayout, EachRuntimeRegionGetsItsOwnAlignedRange) {
  // In the first case 512 pages fill F to F + M2. The 3 pages at offset 0x3000 follow and end in
  // the first 64 KiB after it. The 1,024 aligned pages move up to F + 2 * M2 and end at F + 4 *
  // M2, where the last region starts with its offset of 0x1000. In the fifth case 3 + 14 = 17
  // pages need two units of 64 KiB, so the next region is at F + 2 * K64.
  const LayoutCase cases[] = {
      {"mixed regions in map order",
       {{0x40000000, 512, true, F},
        {0x50003000, 3, true, F + M2 + 3 * K4},
        {0x7fe00000, 40, false, 0},
        {0x60000000, 1024, true, F + 2 * M2},
        {0x70211000, 600, true, F + 4 * M2 + K4}}},
      {"512 pages at a 2 MiB boundary stay 2 MiB aligned",
       {{0x80001000, 1, true, F + K4}, {0x40000000, 512, true, F + M2}}},
      {"511 pages only 64 KiB aligned",
       {{0x80001000, 1, true, F + K4}, {0x40000000, 511, true, F + K64}}},
      {"large but not 2 MiB aligned: 64 KiB",
       {{0x80001000, 1, true, F + K4}, {0x40010000, 1024, true, F + K64}}},
      {"offset within 64 KiB carries over and extends the region",
       {{0x40003000, 14, true, F + 3 * K4}, {0x50000000, 1, true, F + 2 * K64}}},
      {"no runtime regions", {{0x40000000, 16, false, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> map = make_map(c.regions);
    // Filled with a known byte so that a write past the last copy can be seen. The count starts at
    // -1 for the same reason: a count that is never written cannot pass for zero.
    std::vector<uint8_t> out(map.size(), 0xee);
    int32_t count = -1;
    for (int run = 0; run < 2; ++run) {  // a second run starts afresh, as the retry needs
      zimg::handover_build_virtual_map(at(map, 0), map.size(), STRIDE,
                                       reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.data()),
                                       &count);
      // Index of the next copy. It falls behind i at the first region that is not runtime, because
      // the copies are packed without gaps.
      size_t slot = 0;
      for (size_t i = 0; i < c.regions.size(); ++i) {
        const Region &r = c.regions[i];
        EXPECT_EQ(at(map, i)->VirtualStart, r.runtime ? r.expected_virtual : UNTOUCHED) << i;
        if (!r.runtime) continue;
        // The whole firmware descriptor is copied, tail bytes included.
        EXPECT_EQ(std::memcmp(&out[slot * STRIDE], &map[i * STRIDE], STRIDE), 0) << i;
        ++slot;
      }
      EXPECT_EQ(count, int32_t(slot));
      // When every region is runtime the copies fill the buffer, and there is no byte behind them
      // to look at.
      if (slot * STRIDE < out.size())
        EXPECT_EQ(out[slot * STRIDE], 0xee);  // nothing past the copies
    }
  }
}

// With the virtual map off, each runtime region gets its physical address as its virtual one in
// the map itself. The count is still written, as 0, and the buffer is not touched.
TEST_F(VirtualLayout, VirtualMapOffKeepsIdentityAndCopiesNothing) {
  zimg::virtual_map_off = 1;
  std::vector<Region> regions = {
      {0x40000000, 512, true, 0}, {0x7fe00000, 4, false, 0}, {0x50003000, 3, true, 0}};
  std::vector<uint8_t> map = make_map(regions);
  std::vector<uint8_t> out(map.size(), 0xee);
  int32_t count = -1;
  zimg::handover_build_virtual_map(at(map, 0), map.size(), STRIDE,
                                   reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.data()), &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(at(map, 0)->VirtualStart, 0x40000000u);
  EXPECT_EQ(at(map, 1)->VirtualStart, UNTOUCHED);
  EXPECT_EQ(at(map, 2)->VirtualStart, 0x50003000u);
  EXPECT_EQ(out, std::vector<uint8_t>(map.size(), 0xee));
}

// Two of the four descriptors are runtime, so 2 * 48 = 96 bytes are enough and 95 are not,
// although the whole map takes 192.
TEST_F(VirtualLayout, FitCheckCountsOnlyRuntimeDescriptors) {
  std::vector<uint8_t> map = make_map({{0x40000000, 1, true, 0},
                                       {0x41000000, 1, false, 0},
                                       {0x42000000, 1, true, 0},
                                       {0x43000000, 1, false, 0}});
  struct {
    uint64_t capacity;
    bool fits;
  } cases[] = {{2 * STRIDE, true}, {2 * STRIDE - 1, false}, {map.size(), true}, {0, false}};
  for (const auto &c : cases)
    EXPECT_EQ(zimg::handover_virtual_map_fits(at(map, 0), map.size(), STRIDE, c.capacity), c.fits)
        << c.capacity;
}

// ---- the exit against the fake firmware ----------------------------------------------------

FirmwareOptions firmware_with_runtime() {
  // The two runtime regions are chosen to use both alignments: 512 pages on a 2 MiB boundary, then
  // 3 pages at offset 0x3000 within 64 KiB. The reserved region between them must be passed over.
  // Later tests rely on these addresses and on the version 7.
  FirmwareOptions o;
  o.descriptor_size = STRIDE;
  o.descriptor_version = 7;
  o.regions.push_back({EfiRuntimeServicesCode, 512, RT, 0x7c000000, false});
  o.regions.push_back({EfiReservedMemoryType, 16, EFI_MEMORY_WB, 0x7e000000, false});
  o.regions.push_back({EfiRuntimeServicesData, 3, RT, 0x7f003000, false});
  return o;
}

// What the exit's callback saw on each run, and what it should do. One vector entry is added per
// run, so the vectors can be compared run by run.
struct CallbackLog {
  int runs = 0;
  std::vector<uint8_t> exit_started;  // firmware_exit_started seen on each run
  std::vector<uint64_t> keys;         // the record's map key on each run
  std::vector<zimg::MemoryMapRecord *> records;
  // The first entry answers the first run, the second any later one.
  EFI_STATUS answer[2] = {EFI_SUCCESS, EFI_SUCCESS};
  bool touch_map_on_first = false;
  uint64_t grow_on_first = 0;  // descriptors the firmware's map gains during the first run
};

EFI_STATUS log_callback(zimg::MemoryMapRecord *record, void *context) {
  auto *log = static_cast<CallbackLog *>(context);
  log->exit_started.push_back(zimg::firmware_exit_started);
  log->keys.push_back(record->memory_map_key);
  log->records.push_back(record);
  // Changes the map after the record was filled, so the key in the record is stale and the first
  // ExitBootServices is refused.
  if (log->runs == 0 && log->touch_map_on_first) FakeFirmware::current().touch_map();
  for (uint64_t i = 0; log->runs == 0 && i < log->grow_on_first; ++i)
    FakeFirmware::current().add_descriptor(
        {EfiRuntimeServicesData, 0, 0x70000000 + i * K4, 0, 1, EFI_MEMORY_RUNTIME});
  // The index is 0 on the first run and 1 afterwards. The increment has to stay last, as the lines
  // above test runs for the first run.
  return log->answer[log->runs++ > 0];
}

class Exit : public ::testing::Test {
 protected:
  void SetUp() override {
    fw_.install_as_current_table();
    fake_cpu_reset();
  }
  // The flag is a global, so an exit made in one test must not be visible to the next.
  void TearDown() override { zimg::firmware_exit_started = 0; }
  bool record_installed() const {
    return fw_.table(zimg::TARPO_EFI_MEMORY_MAP_TABLE_GUID) != nullptr;
  }
  // Counts pool blocks only, by memory type; page allocations are left out.
  size_t pools_of(uint32_t type) const {
    size_t n = 0;
    for (const Allocation &a : fw_.outstanding()) n += a.pool && a.type == type;
    return n;
  }
  LoaderOptionsGuard options_;
  FakeFirmware fw_{firmware_with_runtime()};
  CallbackLog log_;
};

// The plain path: one map, one callback run before ExitBootServices is tried, one exit. The
// callback must be given the very record that is installed as a table, since what it writes there
// is what the kernel reads.
TEST_F(Exit, FinalMapIsInstalledAndBootServicesAreLeft) {
  EXPECT_EQ(zimg::handover_leave_boot_services(fw_.image_handle(), &log_, &log_callback),
            EFI_SUCCESS);
  EXPECT_TRUE(fw_.exited());
  EXPECT_EQ(log_.runs, 1);
  EXPECT_EQ(log_.exit_started, std::vector<uint8_t>{0});
  ASSERT_EQ(log_.records.size(), 1u);
  zimg::MemoryMapRecord *record = log_.records[0];
  EXPECT_EQ(fw_.table(zimg::TARPO_EFI_MEMORY_MAP_TABLE_GUID), record);
  // Memory of this type is kept by the operating system until it has read the tables, while loader
  // data counts as free once boot services are gone.
  EXPECT_EQ(pools_of(EfiACPIReclaimMemory), 1u);
  EXPECT_EQ(record->descriptor_size, STRIDE);
  EXPECT_EQ(record->descriptor_version, 7u);
  EXPECT_EQ(record->memory_map_size, fw_.memory_map().size() * STRIDE);
  EXPECT_EQ(fw_.count("ExitBootServices"), 1u);
  EXPECT_EQ(fw_.count("LocateHandleBuffer"), 0u);  // no PCI step by default
  EXPECT_TRUE(fw_.calls_after_exit().empty());
}

// Tests that build a firmware for each row use TEST under a suite name of their own, because gtest
// does not let TEST and TEST_F share one. The value 2 is there to show that the option is compared
// with 1, not just with zero.
TEST(ExitAlone, PciStepRunsOnlyWhenAskedForWithOne) {
  LoaderOptionsGuard options;
  for (uint8_t wanted : {0, 2, 1}) {
    FakeFirmware fw(firmware_with_runtime());
    fw.install_as_current_table();
    FakePci p(fw);
    p.add({});
    zimg::pci_quiesce_wanted = wanted;
    CallbackLog log;
    EXPECT_EQ(zimg::handover_leave_boot_services(fw.image_handle(), &log, &log_callback),
              EFI_SUCCESS);
    EXPECT_EQ(fw.count("LocateHandleBuffer"), wanted == 1 ? 1u : 0u) << int(wanted);
    // The PCI step comes before the final map is taken.
    if (wanted == 1) EXPECT_EQ(fw.calls().front(), "LocateHandleBuffer");
  }
}

// After a refused ExitBootServices the firmware may be partly shut down, so the retry can do
// little more than fetch the map again into the memory it has. The callback runs a second time on
// the same record with the new key, and sees the flag set.
TEST_F(Exit, StaleKeyIsRetriedOnceInTheSameRecordWithoutFirmwareCopies) {
  log_.touch_map_on_first = true;
  EXPECT_EQ(zimg::handover_leave_boot_services(fw_.image_handle(), &log_, &log_callback),
            EFI_SUCCESS);
  EXPECT_TRUE(fw_.exited());
  EXPECT_EQ(log_.runs, 2);
  EXPECT_EQ(log_.exit_started, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(log_.records[0], log_.records[1]);
  EXPECT_NE(log_.keys[0], log_.keys[1]);
  EXPECT_EQ(log_.keys[1], fw_.map_key());
  EXPECT_EQ(fw_.count("ExitBootServices"), 2u);
  EXPECT_EQ(fw_.count("AllocatePool"), 1u);  // the record only: the retry allocates nothing
  // Not even the firmware's CopyMem or SetMem may be used between the two attempts. The streamed
  // front() is evaluated only when the check fails, so an empty list does no harm.
  EXPECT_TRUE(fw_.calls_in_exit_window().empty()) << fw_.calls_in_exit_window().front();
  EXPECT_EQ(fw_.table(zimg::TARPO_EFI_MEMORY_MAP_TABLE_GUID), log_.records[0]);
}

// One failure and what must be left behind. A null service means that nothing is injected by name,
// and occurrence says which call of that service fails, counted from 1.
struct FailureRow {
  const char *name;
  const char *service;
  int occurrence;
  EFI_STATUS injected;
  EFI_STATUS callback_answer[2];
  EFI_STATUS result;
  int callback_runs;
  size_t exit_calls;
  bool record_stays;
  bool stale_first_key;  // the first ExitBootServices answers EFI_INVALID_PARAMETER
  uint64_t grow_on_first = 0;
};

// Before the first ExitBootServices a failure withdraws the table and frees the record; from then
// on the record stays installed. A refused withdrawal is the one exception. GetMemoryMap is called
// once for the size, once for the map and once for the retry, hence occurrences 2 and 3. Only
// EFI_INVALID_PARAMETER, the sign of a stale key, leads to a retry.
TEST(ExitAlone, EveryFailureRowReturnsItsStatusAndLeavesTheRecordAsDocumented) {
  const EFI_STATUS OK = EFI_SUCCESS;
  // clang-format off
  const FailureRow rows[] = {
      {"map fetch fails", "GetMemoryMap", 2, EFI_DEVICE_ERROR, {OK, OK}, EFI_DEVICE_ERROR,
       0, 0, false, false},
      {"first callback fails", nullptr, 0, OK, {EFI_LOAD_ERROR, OK}, EFI_LOAD_ERROR,
       1, 0, false, false},
      // Freeing a record the firmware still publishes would leave the table dangling.
      {"first callback fails, withdrawal refused", "InstallConfigurationTable", 2,
       EFI_OUT_OF_RESOURCES, {EFI_LOAD_ERROR, OK}, EFI_LOAD_ERROR, 1, 0, true, false},
      {"first exit fails otherwise: no retry", "ExitBootServices", 1, EFI_DEVICE_ERROR, {OK, OK},
       EFI_DEVICE_ERROR, 1, 1, true, false},
      {"retry map fails", "GetMemoryMap", 3, EFI_BUFFER_TOO_SMALL, {OK, OK},
       EFI_BUFFER_TOO_SMALL, 1, 1, true, true},
      // The firmware writes the size it would need; the record left installed must not claim it.
      {"retry map outgrew the spare room", nullptr, 0, OK, {OK, OK}, EFI_BUFFER_TOO_SMALL,
       1, 1, true, false, zimg::MEMORY_MAP_SPARE_DESCRIPTORS + 1},
      {"second callback fails", nullptr, 0, OK, {OK, EFI_BUFFER_TOO_SMALL},
       EFI_BUFFER_TOO_SMALL, 2, 1, true, true},
      {"second exit fails: no third attempt", "ExitBootServices", 2, EFI_INVALID_PARAMETER,
       {OK, OK}, EFI_INVALID_PARAMETER, 2, 2, true, true},
  };
  // clang-format on
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    FakeFirmware fw(firmware_with_runtime());
    fw.install_as_current_table();
    size_t before = fw.outstanding().size();
    if (row.service) fw.fail_call(row.service, row.occurrence, row.injected);
    // Comes on top of the row's own failure: in the last row the first exit is refused here and
    // the second by the row.
    if (row.stale_first_key) fw.fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    CallbackLog log;
    log.answer[0] = row.callback_answer[0];
    log.answer[1] = row.callback_answer[1];
    // One descriptor more than the spare room holds. The growth makes the key stale by itself, so
    // that row needs no injected refusal to reach the retry.
    log.grow_on_first = row.grow_on_first;
    EXPECT_EQ(zimg::handover_leave_boot_services(fw.image_handle(), &log, &log_callback),
              row.result);
    EXPECT_FALSE(fw.exited());
    EXPECT_EQ(log.runs, row.callback_runs);
    EXPECT_EQ(fw.count("ExitBootServices"), row.exit_calls);
    auto *installed =
        static_cast<zimg::MemoryMapRecord *>(fw.table(zimg::TARPO_EFI_MEMORY_MAP_TABLE_GUID));
    EXPECT_EQ(installed != nullptr, row.record_stays);
    if (installed != nullptr)
      EXPECT_LE(installed->memory_map_size, installed->descriptor_capacity)
          << "a reader of the table would run past the record";
    // Compared with the count taken before the call, so exactly the record may be added, or
    // nothing.
    EXPECT_EQ(fw.outstanding().size(), before + (row.record_stays ? 1 : 0))
        << fw.describe_outstanding();
    EXPECT_EQ(zimg::firmware_exit_started, 0) << "a failed exit gives the firmware routines back";
    EXPECT_TRUE(fw.faults().empty());
  }
}

// ---- virtual map buffer, SetVirtualAddressMap, the jump ------------------------------------

TEST_F(Exit, VirtualMapBufferHoldsTheWholeMapAndReportsTheDescriptorFormat) {
  void *buffer = nullptr;
  uint64_t size = 0, capacity = 0;
  uint32_t version = 0;
  EXPECT_EQ(zimg::handover_alloc_virtual_map(&buffer, &size, &version, &capacity), EFI_SUCCESS);
  EXPECT_EQ(size, STRIDE);
  EXPECT_EQ(version, 7u);
  // Room for every descriptor of the map, though only the runtime ones are copied, so the buffer
  // is an upper bound for this map.
  EXPECT_EQ(capacity, fw_.memory_map().size() * STRIDE);
  ASSERT_EQ(fw_.outstanding().size(), 1u);
  EXPECT_EQ(fw_.outstanding()[0].address, reinterpret_cast<uint64_t>(buffer));
  EXPECT_EQ(fw_.outstanding()[0].size, capacity);
  EXPECT_EQ(fw_.outstanding()[0].type, uint32_t(EfiLoaderData));
}

// Any failure to get the map's size comes back as EFI_LOAD_ERROR, whatever the firmware answered,
// while the status of a failed allocation is passed on.
TEST(ExitAlone, VirtualMapBufferFailures) {
  struct {
    const char *service;
    EFI_STATUS injected, result;
  } rows[] = {{"GetMemoryMap", EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
              {"GetMemoryMap", EFI_INVALID_PARAMETER, EFI_LOAD_ERROR},
              {"AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES}};
  for (const auto &row : rows) {
    FakeFirmware fw(firmware_with_runtime());
    fw.install_as_current_table();
    fw.fail_call(row.service, 1, row.injected);
    void *buffer = nullptr;
    uint64_t size = 0;
    uint32_t version = 0;
    EXPECT_EQ(zimg::handover_alloc_virtual_map(&buffer, &size, &version), row.result)
        << row.service;
    EXPECT_TRUE(fw.outstanding().empty());
  }
}

// Lays out the runtime regions in the final map itself and copies them to the buffer. It keeps the
// record's address for the test to read after the exit. As the exit runs it again on a retry, the
// layout is always built from the map whose key is used.
EFI_STATUS build_callback(zimg::MemoryMapRecord *record, void *context) {
  auto *ctx = static_cast<zimg::ExitCallbackContext *>(context);
  ctx->map_record = record;
  // With the virtual map off ctx->virtual_map is null, which works because the builder then copies
  // nothing.
  zimg::handover_build_virtual_map(
      reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record->map_descriptors), record->memory_map_size,
      record->descriptor_size, ctx->virtual_map, &ctx->virtual_map_entries);
  return EFI_SUCCESS;
}

// The EFI_SUCCESS answer is zero and means that nothing is injected.
struct RuntimeMapCase {
  const char *name;
  bool novamap;
  EFI_STATUS set_map_answer;  // injected into SetVirtualAddressMap
  bool probe_silent = false;  // the size probes leave descriptor size and version unwritten
};

// Follows the order of a real boot: the buffer is allocated while there are boot services, the
// callback fills it during the exit, and SetVirtualAddressMap comes last, as UEFI offers it only
// after boot services have ended.
TEST(ExitAlone, RuntimeMapIsInstalledOrMarkedUnusable) {
  LoaderOptionsGuard options;
  const RuntimeMapCase cases[] = {
      {"installed", false, EFI_SUCCESS},
      {"refused: runtime regions lose their virtual address", false, EFI_UNSUPPORTED},
      {"novamap: not called, identity kept", true, EFI_SUCCESS},
      // The copies are made at the final map's stride, and the call must say so.
      {"installed when the size probe reports no format", false, EFI_SUCCESS, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareOptions o = firmware_with_runtime();
    o.probe_writes_descriptor_size = !c.probe_silent;
    FakeFirmware fw(o);
    fw.install_as_current_table();
    zimg::virtual_map_off = c.novamap;
    if (c.set_map_answer) fw.fail_call("SetVirtualAddressMap", 1, c.set_map_answer);
    zimg::ExitCallbackContext ctx{};
    uint64_t dsize = 0;
    uint32_t dver = 0;
    if (!c.novamap)
      ASSERT_EQ(zimg::handover_alloc_virtual_map(reinterpret_cast<void **>(&ctx.virtual_map),
                                                 &dsize, &dver, &ctx.virtual_map_capacity),
                EFI_SUCCESS);
    ASSERT_EQ(zimg::handover_leave_boot_services(fw.image_handle(), &ctx, &build_callback),
              EFI_SUCCESS);
    zimg::handover_install_virtual_map(&ctx);

    EXPECT_EQ(fw.count("SetVirtualAddressMap"), c.novamap ? 0u : 1u);
    EXPECT_EQ(fw.virtual_map_set(), !c.novamap && c.set_map_answer == EFI_SUCCESS);
    zimg::MemoryMapRecord *record = ctx.map_record;
    std::vector<uint64_t> runtime_virtual;
    // Steps by the record's own descriptor size, which is larger than the struct.
    for (uint64_t off = 0; off < record->memory_map_size; off += record->descriptor_size) {
      auto *d = zimg::memmap_descriptor_at(record->map_descriptors, off);
      if (!(d->Attribute & EFI_MEMORY_RUNTIME)) {
        EXPECT_EQ(d->VirtualStart, 0u);
        continue;
      }
      runtime_virtual.push_back(d->VirtualStart);
    }
    ASSERT_EQ(runtime_virtual.size(), 2u);
    // Three outcomes: physical addresses when the map is switched off, all ones when the firmware
    // refused it, so that no region seems to have a usable address, and the new layout when it was
    // accepted. There the first region fills F to F + M2, and the second follows with its offset
    // of 3 pages.
    if (c.novamap)
      EXPECT_EQ(runtime_virtual, (std::vector<uint64_t>{0x7c000000, 0x7f003000}));
    else if (c.set_map_answer != EFI_SUCCESS)
      EXPECT_EQ(runtime_virtual, (std::vector<uint64_t>{~0ull, ~0ull}));
    else {
      EXPECT_EQ(runtime_virtual, (std::vector<uint64_t>{F, F + M2 + 3 * K4}));
      ASSERT_EQ(fw.virtual_map().size(), 2u);
      EXPECT_EQ(fw.virtual_map()[0].VirtualStart, F);
      // The second entry shows that the call named the right stride: with another one the firmware
      // would read this descriptor from the wrong offset.
      EXPECT_EQ(fw.virtual_map()[1].PhysicalStart, 0x7f003000u);
    }
  }
}

// Without runtime regions the count is 0, and SetVirtualAddressMap is called all the same; only
// switching the virtual map off skips it.
TEST(ExitAlone, NoRuntimeRegionsStillSetsAnEmptyMap) {
  LoaderOptionsGuard options;
  FakeFirmware fw;  // conventional memory only
  fw.install_as_current_table();
  zimg::ExitCallbackContext ctx{};
  uint64_t dsize = 0;
  uint32_t dver = 0;
  ASSERT_EQ(
      zimg::handover_alloc_virtual_map(reinterpret_cast<void **>(&ctx.virtual_map), &dsize, &dver),
      EFI_SUCCESS);
  ASSERT_EQ(zimg::handover_leave_boot_services(fw.image_handle(), &ctx, &build_callback),
            EFI_SUCCESS);
  zimg::handover_install_virtual_map(&ctx);
  EXPECT_EQ(fw.count("SetVirtualAddressMap"), 1u);
  EXPECT_TRUE(fw.virtual_map_set());
  EXPECT_TRUE(fw.virtual_map().empty());
}

// The arm64 boot protocol wants the device tree's address in x0 and zero in x1 to x3.
TEST_F(Exit, KernelIsEnteredAtItsFirstByteWithTheTreeInX0) {
  EXPECT_EQ(zimg::kernel_entry_offset(), 0u);
  int tree = 0;
  // The fake records the entry and returns. Only the address of tree matters, so any object will
  // do, and 0x1234 must not turn up in the registers checked below.
  zimg::kernel_jump(0x48000000, &tree, 0x1234);
  ASSERT_EQ(fake_cpu().entries.size(), 1u);
  const KernelEntry &e = fake_cpu().entries[0];
  EXPECT_EQ(e.entry, 0x48000000u);
  EXPECT_EQ(e.x0, reinterpret_cast<uint64_t>(&tree));
  EXPECT_EQ(e.x1, 0u);
  EXPECT_EQ(e.x2, 0u);
  EXPECT_EQ(e.x3, 0u);
}

}  // namespace
