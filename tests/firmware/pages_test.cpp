// Page allocation in 64 KiB units and the memory-map record, against the fake firmware's map
// (unbacked regions at chosen addresses, so placements are exact).
#include "firmware/pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/firmware.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;
using fakefw::FakeFirmware;
using fakefw::FirmwareOptions;
using fakefw::RegionSpec;
using fakefw::operator==;

// A 64 KiB unit is 16 pages of this size, which is the arithmetic behind the page counts below.
constexpr uint64_t KIB = 1024, MIB = 1024 * KIB, GIB = 1024 * MIB;
constexpr uint64_t PAGE = 4096;

// The page count is a truncating division, so pass a multiple of 4096 bytes or the region comes
// out shorter than asked.
FirmwareOptions region(uint64_t start, uint64_t bytes) {
  FirmwareOptions o;
  o.regions = {RegionSpec{EfiConventionalMemory, bytes / PAGE, EFI_MEMORY_WB, start, false}};
  return o;
}

// The page runs still allocated: must be exactly the block the caller was given.
void expect_only_block(FakeFirmware &fw, uint64_t address, uint64_t bytes) {
  // The range checks alone would also pass if part of the block had been freed. The sum closes
  // that gap: runs inside the block that add up to its full length leave no page missing.
  auto left = fw.outstanding();
  uint64_t total = 0;
  for (auto &a : left) {
    EXPECT_FALSE(a.pool);
    EXPECT_GE(a.address, address);
    EXPECT_LE(a.address + a.size, address + bytes);
    EXPECT_EQ(a.type, EfiLoaderData);
    total += a.size;
  }
  EXPECT_EQ(total, bytes) << fw.describe_outstanding();
}

TEST(PagesAllocBelow, KeepsWholeAlignedGranulesAndReleasesThem) {
  // The kept size is the request rounded up to 64 KiB. For example 0x176d8 is 95,960 bytes, more
  // than one unit of 65,536, so two units (128 KiB) stay; an exact multiple such as 2 MiB gains
  // nothing.
  struct Case {
    uint64_t size, kept;
  } cases[] = {{1, 64 * KIB}, {64 * KIB, 64 * KIB}, {64 * KIB + 1, 128 * KIB}, {0x176d8, 128 * KIB}, {2 * MIB, 2 * MIB}};
  for (const Case &c : cases) {
    FakeFirmware fw(region(0x40000000, 64 * MIB));
    fw.install_as_current_table();
    // 1 is not a multiple of 64 KiB, so the alignment check below fails if the call succeeds
    // without writing the address.
    uint64_t out = 1;
    ASSERT_EQ(pages_alloc_below(c.size, &out, ~0ull), EFI_SUCCESS) << c.size;
    EXPECT_EQ(out % (64 * KIB), 0u) << c.size;
    expect_only_block(fw, out, c.kept);
    // The release gets the requested size, not the kept one. It has to round the same way as the
    // allocation, or the tail of the block would still be outstanding.
    pages_release(c.size, out);
    EXPECT_TRUE(fw.outstanding().empty()) << c.size << "\n" << fw.describe_outstanding();
    ASSERT_EQ(fw.memory_map().size(), 1u) << "the released pages rejoin the free region";
  }
}

TEST(PagesAllocBelow, TrimsTheSurplusOnEitherSide) {
  // The fake hands out the top of the region, so its end decides how far past a 64 KiB
  // boundary the 31-page run starts: head pages past it.
  struct Case {
    uint64_t head, frees;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {15, 2}};
  for (const Case &c : cases) {
    uint64_t start = 0x40000000;
    // The start and the 16 MiB are multiples of 16 pages, so only the last term moves the run
    // against the 64 KiB grid. With head 2 it is 33 % 16 = 1 page, and 31 pages back from that end
    // lies 2 pages past a boundary. The block then begins 14 pages into the run, keeps 16 and
    // leaves 1 behind it: two frees. With head 0 all 15 surplus pages lie behind the block, and
    // with head 1 all lie before it, so one free is enough.
    uint64_t end = start + 16 * MIB + ((31 + c.head) % 16) * PAGE;
    FakeFirmware fw(region(start, end - start));
    fw.install_as_current_table();
    uint64_t out = 0;
    ASSERT_EQ(pages_alloc_below(1, &out, ~0ull), EFI_SUCCESS);
    uint64_t base = end - 31 * PAGE;
    ASSERT_EQ(base % (64 * KIB), c.head * PAGE) << "set-up";
    // Rounds the run's start up to the next 64 KiB boundary; a start already on one (head 0) stays
    // where it is.
    EXPECT_EQ(out, (base + 64 * KIB - 1) & ~(64 * KIB - 1));
    EXPECT_EQ(fw.count("FreePages"), c.frees) << "head " << c.head;
    expect_only_block(fw, out, 64 * KIB);
  }
}

TEST(PagesAllocBelow, LimitKeepsTheLastByteAtOrBelowIt) {
  // The limit is inclusive and applies to the last byte of the 64 KiB block. A block at 1 GiB ends
  // at GIB + 64 KiB - 1, so that limit is the lowest that admits it; with GIB + 4 KiB - 1 the
  // answer falls back one unit. Each region reaches 16 MiB to both sides of the edge under test,
  // so memory above it is there to be wrongly chosen.
  struct Case {
    uint64_t region_start, region_bytes, limit, expected_out;
  } cases[] = {
      {GIB - 16 * MIB, 32 * MIB, GIB - 1, GIB - 64 * KIB},
      {GIB - 16 * MIB, 32 * MIB, GIB + 4 * KIB - 1, GIB - 64 * KIB},  // partial unit above: not used
      {GIB - 16 * MIB, 32 * MIB, GIB + 64 * KIB - 1, GIB},
      {(1ull << 48) - 16 * MIB, 32 * MIB, ~0ull, (1ull << 48) - 64 * KIB},  // capped at 2^48 - 1
      {(1ull << 48) - 16 * MIB, 32 * MIB, 1ull << 50, (1ull << 48) - 64 * KIB},
  };
  for (const Case &c : cases) {
    FakeFirmware fw(region(c.region_start, c.region_bytes));
    fw.install_as_current_table();
    uint64_t out = 0;
    ASSERT_EQ(pages_alloc_below(1, &out, c.limit), EFI_SUCCESS) << std::hex << c.limit;
    EXPECT_EQ(out, c.expected_out) << std::hex << c.limit;
    EXPECT_LE(out + 64 * KIB - 1, c.limit);
    expect_only_block(fw, out, 64 * KIB);
  }
}

// Zero rounds to zero units, yet the call still succeeds and hands out an aligned address with no
// memory behind it.
TEST(PagesAllocBelow, SizeZeroKeepsNothingAndReleaseOfZeroFreesNothing) {
  FakeFirmware fw(region(0x40000000, 16 * MIB));
  fw.install_as_current_table();
  uint64_t out = 1;
  ASSERT_EQ(pages_alloc_below(0, &out, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(out % (64 * KIB), 0u);
  EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
  // Counted after the allocation, which may itself give pages back, so that only the release is
  // measured.
  size_t frees = fw.count("FreePages");
  pages_release(0, out);
  EXPECT_EQ(fw.count("FreePages"), frees);
}

TEST(PagesAllocTrimmed, LargerAlignmentKeepsExactlyTheRoundedSize) {
  // Both ends of the region lie 16 KiB past a 2 MiB boundary, so a block placed flush with either
  // end would miss the alignment.
  FakeFirmware fw(region(0x40000000 + 4 * PAGE, 64 * MIB));
  fw.install_as_current_table();
  uint64_t out = 0;
  ASSERT_EQ(pages_alloc_trimmed(3 * 64 * KIB + 5, &out, ~0ull, 2 * MIB, EfiLoaderCode), EFI_SUCCESS);
  EXPECT_EQ(out % (2 * MIB), 0u);
  // The shared helper insists on EfiLoaderData, so the type and total are checked here. The
  // request is 3 units and 5 bytes, which rounds to 4 units.
  auto left = fw.outstanding();
  uint64_t total = 0;
  for (auto &a : left) {
    EXPECT_EQ(a.type, EfiLoaderCode);
    total += a.size;
  }
  EXPECT_EQ(total, 4 * 64 * KIB) << "rounded to 64 KiB, not to the alignment";
}

TEST(PagesAllocBelow, AllocationFailureLeavesOutAndMemoryAlone) {
  // The wrapping size is 2^64 - 101: adding 65,535 to round it up gives 65,434, which masks to 0.
  // Unchecked, it would look like the zero-size request that succeeds.
  struct Case {
    const char *what;
    uint64_t region_start, region_bytes, size, limit;
    bool inject;
  } cases[] = {
      {"no room", 0x40000000, 64 * KIB, 64 * KIB, ~0ull, false},  // 31 pages never fit in 16
      {"all above the limit", 2 * GIB, 16 * MIB, 1, GIB - 1, false},
      {"limit below the first unit", 0, 16 * MIB, 1, 0x1000, false},
      {"size wraps when rounded", 0x40000000, 16 * MIB, ~0ull - 100, ~0ull, false},
      {"firmware refuses", 0x40000000, 16 * MIB, 1, ~0ull, true},
  };
  for (const Case &c : cases) {
    FakeFirmware fw(region(c.region_start, c.region_bytes));
    fw.install_as_current_table();
    if (c.inject) fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    // A marker value that no successful call could give, since it is not 64 KiB aligned; it must
    // survive each failure.
    uint64_t out = 0x1234;
    EXPECT_TRUE(efi_error(pages_alloc_below(c.size, &out, c.limit))) << c.what;
    EXPECT_EQ(out, 0x1234u) << c.what;
    EXPECT_TRUE(fw.outstanding().empty()) << c.what << "\n" << fw.describe_outstanding();
  }
}

TEST(PagesAllocBelow, FailedGiveBackStillSucceedsWithTheSurplusKept) {
  FakeFirmware fw(region(0x40000000, 16 * MIB));
  fw.install_as_current_table();
  // The region ends on a 64 KiB boundary, so the 31-page run starts one page past one and its
  // whole surplus is 15 pages at the front. That makes a single FreePages call, and its failure
  // leaves all 31 pages held.
  fw.fail_call("FreePages", 0, EFI_DEVICE_ERROR);
  uint64_t out = 0;
  ASSERT_EQ(pages_alloc_below(1, &out, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(out % (64 * KIB), 0u);
  uint64_t total = 0;
  for (auto &a : fw.outstanding()) total += a.size;
  EXPECT_EQ(total, 31 * PAGE);
  EXPECT_EQ(fw.count("FreePages"), 1u) << "never retried";
}

// ---- memory-map record --------------------------------------------------------------------

FirmwareOptions three_regions() {
  // The regions differ in type and do not touch, so the map has three separate descriptors. The
  // capacities expected below count on that number.
  FirmwareOptions o;
  o.regions = {{EfiConventionalMemory, 4096, EFI_MEMORY_WB, 0x40000000, false},
               {EfiRuntimeServicesCode, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, 0x50000000, false},
               {EfiReservedMemoryType, 1, 0, 0x60000000, false}};
  return o;
}

void expect_record_matches_firmware(FakeFirmware &fw, const MemoryMapRecord *r) {
  auto map = fw.memory_map();
  EXPECT_EQ(r->descriptor_size, 48u);
  EXPECT_EQ(r->descriptor_version, 1u);
  // The key must be the firmware's current one, which holds only if the map did not change after
  // the record was filled.
  EXPECT_EQ(r->memory_map_key, fw.map_key());
  // Stops here on a mismatch, because the loop below would otherwise read descriptors the record
  // may not hold.
  ASSERT_EQ(r->memory_map_size, map.size() * 48);
  for (size_t i = 0; i < map.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    // The step is the firmware's descriptor size (48), not sizeof d, which is smaller; indexing as
    // an array of the struct would drift from the second entry on.
    std::memcpy(&d, r->map_descriptors + i * r->descriptor_size, sizeof d);
    EXPECT_EQ(d.Type, map[i].Type);
    EXPECT_EQ(d.PhysicalStart, map[i].PhysicalStart);
    EXPECT_EQ(d.NumberOfPages, map[i].NumberOfPages);
  }
}

TEST(MemmapFetch, ScratchAndInstalledForms) {
  for (bool install : {false, true}) {
    FakeFirmware fw(three_regions());
    fw.install_as_current_table();
    MemoryMapRecord *r = nullptr;
    ASSERT_EQ(memmap_fetch(&r, install), EFI_SUCCESS);
    ASSERT_NE(r, nullptr);
    expect_record_matches_firmware(fw, r);
    // Three descriptors from the probe plus 32 spare make 35 * 48 = 1,680 bytes; with the 40-byte
    // header the pool block is 1,720.
    EXPECT_EQ(r->descriptor_capacity, 3 * 48 + 32 * 48u);
    auto left = fw.outstanding();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].address, reinterpret_cast<uint64_t>(r));
    EXPECT_EQ(left[0].size, 40 + r->descriptor_capacity);
    EXPECT_EQ(left[0].type, install ? EfiACPIReclaimMemory : EfiLoaderData);
    EXPECT_EQ(fw.table(TARPO_EFI_MEMORY_MAP_TABLE_GUID), install ? r : nullptr);
    // The order matters: the record is installed before the second GetMemoryMap, so a map change
    // caused by installing is still in the recorded map and key.
    std::vector<std::string> expected = {"GetMemoryMap", "AllocatePool"};
    if (install) expected.push_back("InstallConfigurationTable");
    expected.push_back("GetMemoryMap");
    EXPECT_EQ(fw.calls(), expected);
  }
}

TEST(MemmapFetch, ProbeWithoutDescriptorSizeGivesNoSpareRoom) {
  FirmwareOptions o = three_regions();
  // The spare room is 32 times the probed descriptor size, so a size left at 0 adds nothing and
  // the capacity is the bare 144 bytes. The record still ends up with 48 as its descriptor size.
  o.probe_writes_descriptor_size = false;
  FakeFirmware fw(o);
  fw.install_as_current_table();
  MemoryMapRecord *r = nullptr;
  ASSERT_EQ(memmap_fetch(&r, false), EFI_SUCCESS);
  EXPECT_EQ(r->descriptor_capacity, 3 * 48u);
  expect_record_matches_firmware(fw, r);
}

// A firmware whose size probe claims success.
EFI_STATUS probe_says_success(UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, uint32_t *) {
  if (EFI_STATUS st = FakeFirmware::current().enter("GetMemoryMap")) return st;
  *size = 0;
  // A size probe normally ends in EFI_BUFFER_TOO_SMALL. Success brings no usable size, so the
  // caller must report EFI_LOAD_ERROR.
  return EFI_SUCCESS;
}

TEST(MemmapFetch, FailuresLeaveNothingBehind) {
  struct Case {
    const char *what;
    bool install;
    const char *failing;
    int occurrence;
    // An error from the probe is replaced by EFI_LOAD_ERROR, while errors from later calls come
    // back unchanged.
    EFI_STATUS injected, expected;
    // The room is for 3 + 32 = 35 descriptors, so 33 more make 36, one too many.
    size_t grow;  // descriptors added to the map right after the pool allocation
  } cases[] = {
      {"probe error", false, "GetMemoryMap", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, 0},
      {"probe success", false, nullptr, 0, 0, EFI_LOAD_ERROR, 0},
      {"pool", true, "AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0},
      {"install", true, "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 0},
      {"fill", true, "GetMemoryMap", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0},
      {"scratch fill", false, "GetMemoryMap", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0},
      {"outgrew the spare room", true, nullptr, 0, 0, EFI_BUFFER_TOO_SMALL, 33},
      {"outgrew the scratch room", false, nullptr, 0, 0, EFI_BUFFER_TOO_SMALL, 33},
  };
  for (const Case &c : cases) {
    FakeFirmware fw(three_regions());
    fw.install_as_current_table();
    if (c.failing) fw.fail_call(c.failing, c.occurrence, c.injected);
    if (std::string(c.what) == "probe success") fw.boot_services()->GetMemoryMap = &probe_says_success;
    fw.after_call("AllocatePool", [&fw, &c] {
      for (size_t i = 0; i < c.grow; ++i)
        fw.add_descriptor({EfiRuntimeServicesData, 0, 0x70000000 + i * PAGE, 0, 1, EFI_MEMORY_RUNTIME});
    });
    MemoryMapRecord *r = reinterpret_cast<MemoryMapRecord *>(0x1);
    EXPECT_EQ(memmap_fetch(&r, c.install), c.expected) << c.what;
    EXPECT_EQ(r, reinterpret_cast<MemoryMapRecord *>(0x1)) << c.what;
    EXPECT_TRUE(fw.outstanding().empty()) << c.what << "\n" << fw.describe_outstanding();
    // In the rows where the fill fails after installing, freeing the record is not enough: its
    // table entry must go too, or it would point at freed memory.
    EXPECT_EQ(fw.table(TARPO_EFI_MEMORY_MAP_TABLE_GUID), nullptr) << c.what;
    EXPECT_TRUE(fw.faults().empty()) << c.what;
  }
}

// A size probe whose answer, with the spare room and the header, does not fit in 64 bits.
uint64_t huge_probe_size = 0, huge_probe_stride = 0;
// GetMemoryMap is a plain function pointer and cannot capture a case, so the answer comes from the
// two globals, set before each call.
EFI_STATUS probe_says_huge(UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *dsize, uint32_t *) {
  if (EFI_STATUS st = FakeFirmware::current().enter("GetMemoryMap")) return st;
  *size = huge_probe_size;
  *dsize = huge_probe_stride;
  return EFI_BUFFER_TOO_SMALL;
}

// The record's size would wrap to a small block that the fill then overruns: refused before
// anything is allocated.
TEST(MemmapFetch, ProbeSizeBeyondAnyRecordIsRefused) {
  // In the second row 2^64 - 1,576 plus 1,536 spare bytes and the 40-byte header is exactly 2^64,
  // which wraps to 0. A stride of 2^59 times 32 also wraps to 0, leaving a plausible 96 + 40 = 136
  // bytes.
  struct Case {
    uint64_t size, stride;
  } cases[] = {
      {~0ull - 39, 48},                // the header alone wraps it
      {~0ull - 40 - 32 * 48 + 1, 48},  // the spare room wraps it
      {96, 1ull << 59},                // 32 descriptors of this stride wrap
      {96, ~0ull / 32 + 1},
  };
  for (const Case &c : cases) {
    FakeFirmware fw(three_regions());
    fw.install_as_current_table();
    huge_probe_size = c.size;
    huge_probe_stride = c.stride;
    fw.boot_services()->GetMemoryMap = &probe_says_huge;
    MemoryMapRecord *r = reinterpret_cast<MemoryMapRecord *>(0x1);
    EXPECT_TRUE(efi_error(memmap_fetch(&r, true))) << std::hex << c.size << " " << c.stride;
    EXPECT_EQ(r, reinterpret_cast<MemoryMapRecord *>(0x1));
    EXPECT_EQ(fw.count("AllocatePool"), 0u) << std::hex << c.size << " " << c.stride;
    EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
    EXPECT_EQ(fw.table(TARPO_EFI_MEMORY_MAP_TABLE_GUID), nullptr);
  }
}

TEST(MemmapFetch, GrowthWithinTheSpareRoomFits) {
  FakeFirmware fw(three_regions());
  fw.install_as_current_table();
  // The map grows between installing and filling, the last moment at which the fill can still pick
  // it up. 32 additions fill the record to its last byte, so an exact fit must be accepted.
  fw.after_call("InstallConfigurationTable", [&fw] {
    for (uint64_t i = 0; i < 32; ++i)
      fw.add_descriptor({EfiRuntimeServicesData, 0, 0x70000000 + i * PAGE, 0, 1, EFI_MEMORY_RUNTIME});
  });
  MemoryMapRecord *r = nullptr;
  ASSERT_EQ(memmap_fetch(&r, true), EFI_SUCCESS);
  EXPECT_EQ(r->memory_map_size, r->descriptor_capacity);
  expect_record_matches_firmware(fw, r);
}

}  // namespace
