// The entry point: what each early failure returns and releases, and how the seed and the
// placement alignment follow "nokaslr" and the random source.
#include "boot/entry.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "boot/options.h"
#include "firmware/efi_guids.h"
#include "firmware/pages.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_payload.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

// K64 is the alignment expected while randomization is allowed, M2 the one expected with
// "nokaslr".
constexpr uint64_t K64 = 0x10000, M2 = 0x200000;

// The i * 7 term repeats after 256 bytes, so i >> 9 adds one more for each 512 bytes and
// neighbouring blocks differ: byte 0 is 0, while byte 512 is 0 + 1 = 1.
std::vector<uint8_t> test_kernel() {
  std::vector<uint8_t> k(0x30000);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + (i >> 9));
  return k;
}

// One complete boot attempt against the fake firmware. Options, random source and payload are
// fixed by the constructor; a test may still inject failures before it calls run().
struct Boot {
  explicit Boot(const std::u16string &options = u"", bool rng = true,
                std::vector<uint8_t> rng_bytes = {}) {
    fake_cpu_reset();
    // The kernel member is already filled here, because members are initialized before the
    // constructor body runs.
    fake_payload_set(fake_payload_pack(kernel, uint32_t(kernel.size())));
    fake_payload_set_code_size(0x10000);
    fw.set_load_options_utf16(options);
    if (rng) fw.install_rng(std::move(rng_bytes));
  }
  // With the fake CPU a completed boot comes back with EFI_SUCCESS, so tests check entered() as
  // well as the status.
  EFI_STATUS run() { return zimg_entry(fw.image_handle(), fw.system_table()); }
  bool entered() const { return fake_cpu().entries.size() == 1; }
  // at(0) throws when no jump was recorded, so a boot that never reached the kernel cannot yield a
  // bogus address.
  uint64_t kernel_address() const { return fake_cpu().entries.at(0).entry; }
  const void *tree() const { return reinterpret_cast<const void *>(fake_cpu().entries.at(0).x0); }
  // Tells presence, not value. If /chosen is missing, the negative offset makes fdt_getprop return
  // null and the result is false.
  bool has_seed() const {
    int chosen = fdt_path_offset(tree(), "/chosen");
    return fdt_getprop(tree(), chosen, "kaslr-seed", nullptr) != nullptr;
  }
  // After a failed boot only what installed tables point at may remain.
  void expect_only_tables_remain() {
    const EFI_SYSTEM_TABLE *st = fw.system_table();
    // An allocation counts as referenced when a table pointer equals its start address; a pointer
    // into its middle would not match.
    for (const Allocation &a : fw.outstanding()) {
      bool referenced = false;
      for (uint64_t i = 0; i < st->NumberOfTableEntries; ++i)
        referenced |=
            reinterpret_cast<uint64_t>(st->ConfigurationTable[i].VendorTable) == a.address;
      EXPECT_TRUE(referenced) << fw.describe_outstanding();
      EXPECT_NE(a.type, uint32_t(EfiLoaderCode)) << "kernel pages kept";
    }
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(fw.faults().empty()) << fw.faults().front();
  }

  // Declaration order matters: the guard is built first and destroyed last, so it outlives the
  // firmware, and the kernel bytes exist before the constructor packs them.
  LoaderOptionsGuard options;
  std::vector<uint8_t> kernel = test_kernel();
  FakeFirmware fw;
};

struct EntryFailure {
  const char *name;
  // Runs after the Boot is built and before run(), so it can replace the payload or arm a failing
  // call.
  std::function<void(Boot &)> arrange;
  EFI_STATUS status;
  const char *console;  // exact output when not nullptr
  bool tables;          // tables of the hand-over were installed
};

TEST(Entry, EachEarlyFailureReturnsItsStatusAndReleasesWhatTheEntryHeld) {
  // The numbers passed to fail_call select the nth call of a service. The first AllocatePages is
  // the decompressor's memory and the second is the placement, so reordering allocations in the
  // entry moves these cases.
  const EntryFailure cases[] = {
      {"no loaded image", [](Boot &b) { b.fw.fail_call("HandleProtocol", 1, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to locate parent's loaded image protocol\r\n",
       false},
      {"command line", [](Boot &b) { b.fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, nullptr, false},
      {"decompressor memory: silent",
       [](Boot &b) { b.fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "", false},
      {"placement", [](Boot &b) { b.fw.fail_call("AllocatePages", 2, EFI_NOT_FOUND); },
       EFI_NOT_FOUND, "EFI stub: ERROR: Failed to allocate memory\r\n", false},
      {"corrupt payload",
       [](Boot &b) {
         std::vector<uint8_t> payload = fake_payload_pack(b.kernel, uint32_t(b.kernel.size()));
         // XOR with a nonzero value is certain to change the byte, and the middle of the payload
         // is hit whatever its packed size.
         payload[payload.size() / 2] ^= 0x55;
         fake_payload_set(payload);
       },
       EFI_LOAD_ERROR, nullptr, false},
      {"hand-over", [](Boot &b) { b.fw.fail_call("ExitBootServices", 1, EFI_DEVICE_ERROR); },
       EFI_LOAD_ERROR, nullptr, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Boot b(u"console=ttyAMA0");
    c.arrange(b);
    EXPECT_EQ(b.run(), c.status);
    EXPECT_FALSE(b.entered());
    // An empty string still demands silence; nullptr skips the check.
    if (c.console) EXPECT_EQ(b.fw.conout_text(), c.console);
    EXPECT_EQ(!b.fw.table_order().empty(), c.tables);
    b.expect_only_tables_remain();
  }
}

// What the firmware had when the kernel's pages were placed: its map (as the placement read
// it), how often the random source had been asked, and the address taken.
struct PlacementSpy {
  static inline decltype(EFI_BOOT_SERVICES::AllocatePages) pages = nullptr;
  static inline FakeFirmware *fw = nullptr;
  static inline std::vector<EFI_MEMORY_DESCRIPTOR> map;
  static inline size_t rng_calls = 0;
  static inline uint64_t address = 0;
  static inline int kernels = 0;
  static void attach(FakeFirmware &f) {
    fw = &f;
    kernels = 0;
    pages = f.boot_services()->AllocatePages;
    f.boot_services()->AllocatePages = &allocate;
  }
  static EFI_STATUS allocate(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n,
                             EFI_PHYSICAL_ADDRESS *a) {
    if (t == AllocateAddress && m == EfiLoaderCode && kernels++ == 0) {
      map = fw->memory_map();
      rng_calls = fw->count("GetRNG");
      address = *a;
    }
    return pages(t, m, n, a);
  }
};

// Every aligned start in conventional memory that holds `size` bytes, in map order: the slots
// that a seed numbers.
std::vector<uint64_t> slots_of(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint64_t size,
                               uint64_t align) {
  std::vector<uint64_t> out;
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    if (d.Type != EfiConventionalMemory) continue;
    uint64_t end = d.PhysicalStart + d.NumberOfPages * 4096;
    uint64_t at = (std::max(d.PhysicalStart, align) + align - 1) & ~(align - 1);
    for (; at + size <= end; at += align) out.push_back(at);
  }
  return out;
}

struct SeedCase {
  const char *name;
  std::u16string options;
  bool rng;
  std::vector<uint8_t> rng_bytes;
  bool rng_fails;
  uint64_t alignment;
  uint32_t seed;        // the slot taken is (slots x seed) >> 32
  bool rng_asked;       // before the placement
  const char *message;  // shown with "efi=debug"
  bool kaslr_seed;      // the tree gets one
  const char *hidden;   // information that the default threshold must not show
};

TEST(Entry, SeedAndAlignmentFollowTheOptionAndTheRandomSource) {
  const uint32_t NONE = 0xffffffff;
  const SeedCase cases[] = {
      // The random source has bytes that would move the kernel, were it asked.
      {"nokaslr", u"efi=debug nokaslr", true, {0, 0, 0, 0x80}, false, M2, NONE, false,
       "EFI stub: KASLR disabled on kernel command line\r\n", false, nullptr},
      {"no random source", u"efi=debug", false, {}, false, K64, NONE, false,
       "EFI stub: EFI_RNG_PROTOCOL unavailable\r\n", false, nullptr},
      {"random source fails", u"efi=debug", true, {}, true, K64, NONE, true,
       "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\r\n", false,
       nullptr},
      {"random source works", u"efi=debug", true, {0, 0, 0, 0x80}, false, K64, 0x80000000, true,
       nullptr, true, nullptr},
      {"the seed is little-endian", u"", true, {0x11, 0x22, 0x33, 0x44}, false, K64, 0x44332211,
       true, nullptr, true, nullptr},
      {"nokaslr is information", u"nokaslr", true, {}, false, M2, NONE, false, nullptr, false,
       "KASLR disabled"},
      {"no random source is information", u"", false, {}, false, K64, NONE, false, nullptr, false,
       "EFI_RNG_PROTOCOL unavailable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Boot b(c.options, c.rng, c.rng_bytes);
    if (c.rng_fails) b.fw.fail_call("GetRNG", 1, EFI_DEVICE_ERROR);
    PlacementSpy::attach(b.fw);
    ASSERT_EQ(b.run(), EFI_SUCCESS);
    ASSERT_TRUE(b.entered());
    EXPECT_EQ(b.kernel_address() % c.alignment, 0u);
    // The exact slot: a wrong alignment or seed lands elsewhere in the same map.
    ASSERT_EQ(PlacementSpy::kernels, 1);
    EXPECT_EQ(PlacementSpy::address, b.kernel_address());
    std::vector<uint64_t> slots = slots_of(PlacementSpy::map, granule_round_up(b.kernel.size()),
                                           c.alignment);
    ASSERT_GT(slots.size(), 2u);
    EXPECT_EQ(b.kernel_address(), slots[(slots.size() * c.seed) >> 32]);
    EXPECT_EQ(PlacementSpy::rng_calls != 0, c.rng_asked);
    if (c.message)
      EXPECT_NE(b.fw.conout_text().find(c.message), std::string::npos) << b.fw.conout_text();
    if (c.hidden)
      EXPECT_EQ(b.fw.conout_text().find(c.hidden), std::string::npos) << b.fw.conout_text();
    EXPECT_EQ(b.fw.conout_text().find("ERROR") != std::string::npos, c.rng_fails)
        << b.fw.conout_text();
    EXPECT_EQ(b.has_seed(), c.kaslr_seed);
  }
}

TEST(Entry, SeedPicksTheSlotAndNoSeedTakesTheLast) {
  // With the same map, seed all ones lands at or above seed 0x80000000.
  uint64_t middle = 0, last = 0;
  {
    // The bytes are little-endian, giving the seed 0x80000000, half of the 32-bit range.
    Boot b(u"", true, {0, 0, 0, 0x80});
    ASSERT_EQ(b.run(), EFI_SUCCESS);
    middle = b.kernel_address();
  }
  {
    // Without a random source there is no seed, and placement is expected to fall to the highest
    // slot.
    Boot b(u"", false);
    ASSERT_EQ(b.run(), EFI_SUCCESS);
    last = b.kernel_address();
  }
  // The strict comparison fails if the seed is ignored and both boots land in the same slot.
  EXPECT_GT(last, middle);
  EXPECT_EQ(last % K64, 0u);
}

}  // namespace
