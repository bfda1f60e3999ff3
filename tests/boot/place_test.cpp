// Placement over crafted memory maps (descriptors only, no memory behind them): the slot
// arithmetic across descriptors, the eligibility rules, more-reliable memory, and the failures.
#include "boot/place.h"

#include <gtest/gtest.h>

#include <functional>

#include "boot/options.h"
#include "firmware/pages.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

// Checks two page allocators against made-up memory maps: place_random_slot, which picks an
// aligned slot from a seed, and pages_alloc_lowest, which takes the first fit. Table rows describe
// a map, a request and the expected result, and expect_allocation runs each row in a fresh
// FakeFirmware and compares the status, the address and the allocations left behind. The remaining
// tests plant faults in firmware services to see which status comes back and whether the allocator
// tries elsewhere. The soft_reserve_ignored flag is global and shared by all tests, so the fixture
// resets it.
constexpr uint64_t K64 = 0x10000, M1 = 0x100000, M2 = 0x200000;
constexpr uint64_t WB = EFI_MEMORY_WB;
constexpr uint32_t ALL_ONES = 0xffffffff;

RegionSpec conv(uint64_t start, uint64_t bytes, uint64_t attribute = WB) {
  return {EfiConventionalMemory, bytes / 4096, attribute, start, false};
}
RegionSpec other(uint32_t type, uint64_t start, uint64_t bytes) {
  return {type, bytes / 4096, WB, start, false};
}
// Descriptors of broken maps: no pages at all, or so many that the end runs past 2^64.
RegionSpec conv_pages(uint64_t start, uint64_t pages) {
  return {EfiConventionalMemory, pages, WB, start, false};
}
constexpr uint64_t PAGES_PAST_2_64 = (1ull << 52) + 16;  // 2^64 + 64 KiB: wraps to 64 KiB

struct PlaceCase {
  const char *name;
  std::vector<RegionSpec> map;
  uint64_t size, align;
  uint32_t seed;
  uint64_t lowest, highest;
  bool nosoftreserve;
  EFI_STATUS status;
  uint64_t address;  // when status is EFI_SUCCESS
  bool descending = false;  // the firmware lists its map from the top down
};

const uint64_t TOP = ALLOCATION_CEILING;

// clang-format off
const PlaceCase PLACE_CASES[] = {
    {"seed 0 skips address 0", {conv(0, M1)}, K64, K64, 0, 0, TOP, false, EFI_SUCCESS, K64},
    // 15 slots, 0x10000..0xf0000: all ones picks the last.
    {"seed all ones takes the last slot", {conv(0, M1)}, K64, K64, ALL_ONES, 0, TOP, false,
     EFI_SUCCESS, 0xf0000},
    // Two descriptors of 4 slots each, numbered in map order.
    {"slot 3 ends the first descriptor",
     {conv(0x100000, 4 * K64), other(EfiLoaderData, 0x140000, K64), conv(0x200000, 4 * K64)}, K64,
     K64, 0x7fffffff, 0, TOP, false, EFI_SUCCESS, 0x130000},
    {"slot 4 starts the second descriptor",
     {conv(0x100000, 4 * K64), other(EfiLoaderData, 0x140000, K64), conv(0x200000, 4 * K64)}, K64,
     K64, 0x80000000, 0, TOP, false, EFI_SUCCESS, 0x200000},
    {"seed all ones ends in the last descriptor",
     {conv(0x100000, 4 * K64), other(EfiBootServicesData, 0x140000, K64), conv(0x200000, 4 * K64)},
     K64, K64, ALL_ONES, 0, TOP, false, EFI_SUCCESS, 0x230000},
    {"more-reliable memory takes every seed (0)",
     {conv(0x40000000, 0x40000000), conv(0x80000000, M1, WB | EFI_MEMORY_MORE_RELIABLE),
      conv(0x100000000, 0x40000000)},
     K64, K64, 0, 0, TOP, false, EFI_SUCCESS, 0x80000000},
    {"more-reliable memory takes every seed (all ones)",
     {conv(0x40000000, 0x40000000), conv(0x80000000, M1, WB | EFI_MEMORY_MORE_RELIABLE),
      conv(0x100000000, 0x40000000)},
     K64, K64, ALL_ONES, 0, TOP, false, EFI_SUCCESS, 0x800f0000},
    {"too small more-reliable memory is ignored",
     {conv(0x40000000, M1), conv(0x80000000, K64, WB | EFI_MEMORY_MORE_RELIABLE)}, 2 * K64, K64, 0,
     0, TOP, false, EFI_SUCCESS, 0x40000000},
    {"soft-reserved memory is avoided",
     {conv(0x100000, M1, WB | EFI_MEMORY_SP), conv(0x400000, K64)}, K64, K64, 0, 0, TOP, false,
     EFI_SUCCESS, 0x400000},
    {"nosoftreserve lets soft-reserved memory in",
     {conv(0x100000, M1, WB | EFI_MEMORY_SP), conv(0x400000, K64)}, K64, K64, 0, 0, TOP, true,
     EFI_SUCCESS, 0x100000},
    {"hot-pluggable memory never",
     {conv(0x100000, M1, WB | EFI_MEMORY_HOT_PLUGGABLE), conv(0x400000, K64)}, K64, K64, 0, 0, TOP,
     true, EFI_SUCCESS, 0x400000},
    {"non-conventional memory never",
     {other(EfiBootServicesCode, 0x100000, M1), other(EfiACPIReclaimMemory, 0x300000, M1),
      conv(0x400000, K64)},
     K64, K64, 0, 0, TOP, false, EFI_SUCCESS, 0x400000},
    {"exactly the size: one slot", {conv(0x200000, 3 * K64)}, 3 * K64, K64, ALL_ONES, 0, TOP,
     false, EFI_SUCCESS, 0x200000},
    {"a descriptor ending below the size: no slot", {conv(0, K64)}, 2 * K64, K64, ALL_ONES, 0, TOP,
     false, EFI_OUT_OF_RESOURCES, 0},
    {"a page short: no slot", {conv(0x200000, 3 * K64 - 4096)}, 3 * K64, K64, 0, 0, TOP, false,
     EFI_OUT_OF_RESOURCES, 0},
    {"size rounds up to 64 KiB", {conv(0x100000, 4 * K64)}, K64 + 1, K64, ALL_ONES, 0, TOP, false,
     EFI_SUCCESS, 0x120000},
    {"alignment below 64 KiB counts as 64 KiB", {conv(0x100000, 4 * K64)}, K64, 4096, 0x80000000,
     0, TOP, false, EFI_SUCCESS, 0x120000},
    {"unaligned start rounds up", {conv(0x108000, 4 * K64)}, K64, K64, 0, 0, TOP, false,
     EFI_SUCCESS, 0x110000},
    {"lowest is rounded up to the alignment", {conv(0x100000, M1)}, K64, K64, 0, 0x158000, TOP,
     false, EFI_SUCCESS, 0x160000},
    {"highest cuts the descriptor", {conv(0x100000, 4 * M1)}, K64, K64, ALL_ONES, 0, 0x1fffff,
     false, EFI_SUCCESS, 0x1f0000},
    // 2 MiB slots of a 3 MiB kernel in [0x10000000, 0x10810000): 0x10000000..0x10400000.
    {"nokaslr: last 2 MiB slot of the last descriptor",
     {conv(0x1000000, 0x2000000), conv(0x10000000, 0x800000 + K64)}, 3 * M1, M2, ALL_ONES, 0, TOP,
     false, EFI_SUCCESS, 0x10400000},
    // The descriptor runs past 2^48: the last start whose 3 MiB end at or below the ceiling.
    {"nokaslr: the allocation stays below the ceiling",
     {conv(0xfff000000000, 0x2000000000)}, 3 * M1, M2, ALL_ONES, 0, TOP, false, EFI_SUCCESS,
     0xffffffc00000},
    {"no room anywhere", {conv(0x100000, 8 * 4096), other(EfiLoaderData, 0x200000, M1)}, K64, K64,
     0, 0, TOP, false, EFI_OUT_OF_RESOURCES, 0},
    // Listed top down, the descriptor at 0x200000 holds slots 0 to 3 and the one at 0x100000
    // slots 4 to 7: the numbering follows the map, not the addresses.
    {"map order: seed 0 takes the first listed",
     {conv(0x100000, 4 * K64), conv(0x200000, 4 * K64)}, K64, K64, 0, 0, TOP, false, EFI_SUCCESS,
     0x200000, true},
    {"map order: slot 4 starts the second listed",
     {conv(0x100000, 4 * K64), conv(0x200000, 4 * K64)}, K64, K64, 0x80000000, 0, TOP, false,
     EFI_SUCCESS, 0x100000, true},
    {"map order: all ones ends in the last listed",
     {conv(0x100000, 4 * K64), conv(0x200000, 4 * K64)}, K64, K64, ALL_ONES, 0, TOP, false,
     EFI_SUCCESS, 0x130000, true},
    // Counted, its end (0 - 1) would reach the ceiling: 2^32 - 1 phantom slots.
    {"no pages at address 0: no slot", {conv_pages(0, 0), conv(0x40000000, 4 * K64)}, K64, K64,
     ALL_ONES, 0, TOP, false, EFI_SUCCESS, 0x40030000},
    {"no pages at address 0, seed 0: no slot", {conv_pages(0, 0), conv(0x40000000, 4 * K64)}, K64,
     K64, 0, 0, TOP, false, EFI_SUCCESS, 0x40000000},
    {"an end past 2^64: no slot", {conv_pages(0x100000, PAGES_PAST_2_64), conv(0x40000000, 4 * K64)},
     K64, K64, 0, 0, TOP, false, EFI_SUCCESS, 0x40000000},
    // Rounded up, the top page's start wraps to 0: counted, it would add 2^32 phantom slots below
    // the ceiling, outside itself, and the count times the seed would wrap too.
    {"a start rounding past 2^64: no slot (half)",
     {conv(0xffffffffffff1000, 4096), conv(0x40000000, 4 * K64)}, K64, K64, 0x80000000, 0, TOP,
     false, EFI_SUCCESS, 0x40020000},
    {"a start rounding past 2^64: no slot (all ones)",
     {conv(0xffffffffffff1000, 4096), conv(0x40000000, 4 * K64)}, K64, K64, ALL_ONES, 0, TOP,
     false, EFI_SUCCESS, 0x40030000},
    {"nokaslr: a start in the top 2 MiB: no slot",
     {conv(0x10000000, 0x800000 + K64), conv(0xffffffffffe10000, 4 * K64)}, 3 * M1, M2, ALL_ONES,
     0, TOP, false, EFI_SUCCESS, 0x10400000},
    {"a lowest rounding past 2^64: no slot", {conv(0, M1)}, K64, K64, 0, 0xffffffffffff8000, TOP,
     false, EFI_OUT_OF_RESOURCES, 0},
    // Above the ceiling the window holds 2^33 slots: the count times the seed needs 97 bits.
    {"2^33 slots: the seed still spans them all",
     {conv_pages(0x1000000000000, 1ull << 37)}, K64, K64, ALL_ONES, 0, UINT64_MAX, false,
     EFI_SUCCESS, 0x2fffffffe0000},
};
// clang-format on

class Place : public ::testing::Test {
 protected:
  // expect_allocation sets this flag and leaves it set. Tests that never assign it rely on finding
  // it at 0.
  void TearDown() override { soft_reserve_ignored = 0; }
};

// Runs one allocation over `map` and checks what it leaves: on success exactly the pages at the
// expected address (the scratch map is gone), on failure nothing and an untouched address.
void expect_allocation(const std::vector<RegionSpec> &map, bool descending, bool nosoftreserve,
                       const std::function<EFI_STATUS(uint64_t *)> &allocate, EFI_STATUS status,
                       uint64_t expected, uint64_t size, uint32_t type) {
  FirmwareOptions options;
  options.regions = map;
  options.map_descending = descending;
  FakeFirmware fw(options);
  fw.install_as_current_table();
  soft_reserve_ignored = nosoftreserve;
  uint64_t address = 0x5a5a;
  EXPECT_EQ(allocate(&address), status);
  std::vector<Allocation> held = fw.outstanding();
  if (status != EFI_SUCCESS) {
    EXPECT_EQ(address, 0x5a5au);
    EXPECT_TRUE(held.empty()) << fw.describe_outstanding();
    return;
  }
  EXPECT_EQ(address, expected);
  ASSERT_EQ(held.size(), 1u) << fw.describe_outstanding();
  EXPECT_FALSE(held[0].pool);
  EXPECT_EQ(held[0].address, expected);
  EXPECT_EQ(held[0].size, granule_round_up(size));
  EXPECT_EQ(held[0].type, type);
}

TEST_F(Place, ChoosesTheSeededSlot) {
  for (const PlaceCase &c : PLACE_CASES) {
    SCOPED_TRACE(c.name);
    expect_allocation(
        c.map, c.descending, c.nosoftreserve,
        [&c](uint64_t *address) {
          return place_random_slot(c.size, c.align, address, c.seed, EfiLoaderCode, c.lowest,
                                   c.highest);
        },
        c.status, c.address, c.size, EfiLoaderCode);
  }
}

// What memmap_fetch itself answers under a fault: placement must hand that status on.
EFI_STATUS memmap_fetch_status_under(const char *service) {
  FirmwareOptions options;
  options.regions = {conv(0x100000, M1)};
  FakeFirmware fw(options);
  fw.install_as_current_table();
  // Occurrence 0 makes every call of the service fail, while 1 or more picks out a single call.
  fw.fail_call(service, 0, EFI_DEVICE_ERROR);
  MemoryMapRecord *map = nullptr;
  EFI_STATUS status = memmap_fetch(&map, false);
  // The map belongs to the caller on success, and it is released while the firmware that supplied
  // it still exists.
  if (!efi_error(status)) fw.boot_services()->FreePool(map);
  return status;
}

// For each fault, place_random_slot runs first and pages_alloc_lowest follows on the same
// firmware. Both must return an error, leave address alone and hold no memory.
TEST_F(Place, FailuresLeaveNothingAllocated) {
  struct Fault {
    const char *service;
    int occurrence;
  };
  // The map read fails; the allocation at the chosen slot fails (no other slot is tried).
  for (Fault f : {Fault{"GetMemoryMap", 0}, Fault{"AllocatePool", 0}, Fault{"AllocatePages", 1}}) {
    SCOPED_TRACE(f.service);
    const EFI_STATUS expected =
        f.occurrence ? EFI_DEVICE_ERROR : memmap_fetch_status_under(f.service);
    // If memmap_fetch got through the fault, expected would be a success and the comparisons below
    // would test the wrong thing.
    ASSERT_TRUE(efi_error(expected));
    FirmwareOptions options;
    options.regions = {conv(0x100000, M1)};
    FakeFirmware fw(options);
    fw.install_as_current_table();
    // For AllocatePages just the first call fails, so a second attempt at another slot would
    // succeed and be noticed.
    fw.fail_call(f.service, f.occurrence, EFI_DEVICE_ERROR);
    uint64_t address = 0x5a5a;
    EXPECT_EQ(place_random_slot(K64, K64, &address, 0, EfiLoaderCode, 0, TOP), expected);
    EXPECT_EQ(address, 0x5a5au);
    EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
    // A single call confirms that the random placement gives up once its chosen slot is refused.
    if (f.occurrence == 1) EXPECT_EQ(fw.count("AllocatePages"), 1u);
    // The first-fit twin: a failing allocation everywhere leaves it nothing to find.
    fw.clear_faults();
    fw.fail_call(f.service, 0, EFI_DEVICE_ERROR);
    // A map error is passed on unchanged, but refused allocations are not: the search moves past
    // each one and ends with EFI_NOT_FOUND.
    EXPECT_EQ(pages_alloc_lowest(K64, K64, &address, 0), f.occurrence ? EFI_NOT_FOUND : expected);
    EXPECT_EQ(address, 0x5a5au);
    EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
  }
}

struct LowestCase {
  const char *name;
  std::vector<RegionSpec> map;
  uint64_t size, align, min;
  bool nosoftreserve;
  EFI_STATUS status;
  uint64_t address;
  bool descending = false;
};

// clang-format off
const LowestCase LOWEST_CASES[] = {
    {"first usable descriptor",
     {conv(0x100000, M1, WB | EFI_MEMORY_HOT_PLUGGABLE), conv(0x400000, M1, WB | EFI_MEMORY_SP),
      conv(0x800000, M1)},
     K64, K64, 0, false, EFI_SUCCESS, 0x800000},
    {"soft-reserved with nosoftreserve",
     {conv(0x100000, M1, WB | EFI_MEMORY_HOT_PLUGGABLE), conv(0x400000, M1, WB | EFI_MEMORY_SP),
      conv(0x800000, M1)},
     K64, K64, 0, true, EFI_SUCCESS, 0x400000},
    {"rounding past the end skips the descriptor", {conv(0x108000, K64), conv(0x200000, K64)}, K64,
     K64, 0, false, EFI_SUCCESS, 0x200000},
    {"min and alignment move the start", {conv(0x100000, 8 * M1)}, K64, M2, 0x300000, false,
     EFI_SUCCESS, 0x400000},
    {"min above every conventional region", {conv(0x100000, M1), other(EfiLoaderData, 0x800000, M1)},
     K64, K64, 0x700000, false, EFI_NOT_FOUND, 0},
    {"first fit in map order, not the lowest address", {conv(0x100000, M1), conv(0x800000, M1)},
     K64, K64, 0, false, EFI_SUCCESS, 0x800000, true},
    {"an end past 2^64 fits nothing",
     {conv_pages(0x100000, PAGES_PAST_2_64), conv(0x800000, M1)}, K64, K64, 0, false, EFI_SUCCESS,
     0x800000},
    // Listed first, the top descriptor's start rounds to 0: page 0 is free, but not inside it.
    {"a start rounding past 2^64 fits nothing",
     {conv(0, K64), conv(0x800000, M1), conv(0xffffffffffe01000, M1)}, K64, M2, 0, false,
     EFI_SUCCESS, 0x800000, true},
    {"a min rounding past 2^64 fits nothing", {conv(0, M1)}, K64, K64, 0xffffffffffff8000, false,
     EFI_NOT_FOUND, 0},
};
// clang-format on

TEST_F(Place, LowestTakesTheFirstFit) {
  for (const LowestCase &c : LOWEST_CASES) {
    SCOPED_TRACE(c.name);
    expect_allocation(
        c.map, c.descending, c.nosoftreserve,
        [&c](uint64_t *address) { return pages_alloc_lowest(c.size, c.align, address, c.min); },
        c.status, c.address, c.size, EfiLoaderData);
  }
}

TEST_F(Place, LowestMovesOnWhenAnAllocationFails) {
  FirmwareOptions options;
  // Each conventional region has room for 16 slots of 64 KiB, and the loader data between them
  // keeps them two separate descriptors.
  options.regions = {conv(0x100000, M1), other(EfiLoaderData, 0x200000, M1), conv(0x300000, M1)};
  FakeFirmware fw(options);
  fw.install_as_current_table();
  fw.fail_call("AllocatePages", 1, EFI_DEVICE_ERROR);
  uint64_t address = 0;
  EXPECT_EQ(pages_alloc_lowest(K64, K64, &address, 0), EFI_SUCCESS);
  // After the refusal at 0x100000 the search goes to the next descriptor. It does not try 0x110000
  // in the same one.
  EXPECT_EQ(address, 0x300000u);
  EXPECT_EQ(fw.outstanding().size(), 1u) << fw.describe_outstanding();
}

}  // namespace
