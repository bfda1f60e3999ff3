// The memory primitives in each phase of the firmware, configuration-table lookup and random
// bytes.
#include "firmware/firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;
using fakefw::FakeFirmware;
using fakefw::operator==;

// The phases in which memmove and memset run, and whether the firmware's CopyMem/SetMem
// may serve them there.
enum class Phase { BootServices, ExitWindow, AfterExit, NoTable };
// The looping tests walk this array, so a phase added to the enum is exercised only once it is
// listed here too. The range also fixes the order: boot services comes first in each test.
constexpr Phase PHASES[] = {Phase::BootServices, Phase::ExitWindow, Phase::AfterExit, Phase::NoTable};

// Serves the failure messages only. The return after the switch covers a value outside the
// enumerators.
const char *name_of(Phase p) {
  switch (p) {
    case Phase::BootServices: return "boot services";
    case Phase::ExitWindow: return "exit window";
    case Phase::AfterExit: return "after exit";
    case Phase::NoTable: return "no table";
  }
  return "?";
}

// Expects a fresh fake and leaves it in the asked phase, with the globals set to match. The ASSERT
// macros return from this helper alone, so the calling test runs on even after one of them fails.
void enter_phase(FakeFirmware &fw, Phase p) {
  fw.install_as_current_table();
  if (p == Phase::ExitWindow) zimg::firmware_exit_started = 1;
  if (p == Phase::AfterExit) {
    zimg::firmware_exit_started = 1;
    UINTN size = 0, key = 0, dsize = 0;
    uint32_t version = 0;
    // With no room offered, this call only reports how large the map is; its status goes unchecked
    // because success is not expected. The second call fills the buffer and yields the key.
    fw.boot_services()->GetMemoryMap(&size, nullptr, &key, &dsize, &version);
    std::vector<uint8_t> map(size);
    ASSERT_EQ(fw.boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()),
                                               &key, &dsize, &version),
              EFI_SUCCESS);
    // ExitBootServices accepts only the key of the current memory map, so nothing may change the
    // map between the call above and this one.
    ASSERT_EQ(fw.boot_services()->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
  }
  if (p == Phase::NoTable) zimg::firmware_system_table = nullptr;
}

size_t firmware_copies(FakeFirmware &fw) { return fw.count("CopyMem") + fw.count("SetMem"); }

// The C library's memmove works on a twin buffer as the reference. In the first case bytes 0 to 11
// move to 4 to 15; a plain forward loop would overwrite byte 4 before reading it and repeat the
// first four bytes.
TEST(MemoryPrimitives, MemmoveHandlesOverlapInEveryPhase) {
  struct Case {
    size_t dst, src, n;
  } cases[] = {
      {4, 0, 12},   // destination starts inside the source: must copy from the end
      {0, 4, 12},   // destination below the source
      {5, 5, 10},   // same place
      {16, 0, 16},  // destination right behind the source
      {3, 9, 0},    // nothing
      {0, 1, 31},
      {1, 0, 31},
  };
  for (Phase phase : PHASES)
    for (const Case &c : cases) {
      // A new fake for each pair starts the counters at zero, so the counts below belong to a
      // single call.
      FakeFirmware fw;
      enter_phase(fw, phase);
      uint8_t buffer[32], expected[32];
      // The values run from 1 to 218 without wrapping, so all 32 differ and a byte that lands in
      // the wrong place shows up.
      for (int i = 0; i < 32; ++i) buffer[i] = expected[i] = static_cast<uint8_t>(i * 7 + 1);
      std::memmove(expected + c.dst, expected + c.src, c.n);
      EXPECT_EQ(zimg::memmove(buffer + c.dst, buffer + c.src, c.n), buffer + c.dst);
      EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof buffer))
          << name_of(phase) << " dst " << c.dst << " src " << c.src << " n " << c.n;
      // Exactly one call is expected for every case, also for equal pointers and for zero length:
      // while boot services run, memmove hands over without a shortcut of its own.
      EXPECT_EQ(fw.count("CopyMem"), phase == Phase::BootServices ? 1u : 0u) << name_of(phase);
      EXPECT_TRUE(fw.calls_after_exit().empty()) << name_of(phase);
      EXPECT_TRUE(fw.calls_in_exit_window().empty()) << name_of(phase);
    }
}

// The value arrives as an int but only its low byte is stored: 0x1ff and -1 both give 0xff.
TEST(MemoryPrimitives, MemsetStoresTheLowByteInEveryPhase) {
  for (Phase phase : PHASES)
    for (int c : {0, 0x5a, 0x1ff, -1}) {
      FakeFirmware fw;
      enter_phase(fw, phase);
      uint8_t buffer[16];
      // The filler differs from each value stored, so the two bytes on either side of the 12
      // written ones reveal a write outside the range.
      std::memset(buffer, 0x11, sizeof buffer);
      EXPECT_EQ(zimg::memset(buffer + 2, c, 12), buffer + 2);
      for (size_t i = 0; i < sizeof buffer; ++i)
        EXPECT_EQ(buffer[i], i >= 2 && i < 14 ? static_cast<uint8_t>(c) : 0x11)
            << name_of(phase) << " c " << c << " at " << i;
      EXPECT_EQ(fw.count("SetMem"), phase == Phase::BootServices ? 1u : 0u) << name_of(phase);
    }
}

TEST(MemoryPrimitives, ZeroLengthTouchesNothing) {
  for (Phase phase : PHASES) {
    FakeFirmware fw;
    enter_phase(fw, phase);
    uint8_t a[4] = {1, 2, 3, 4}, b[4] = {9, 9, 9, 9};
    EXPECT_EQ(zimg::memmove(a, b, 0), a);
    EXPECT_EQ(zimg::memset(a, 0, 0), a);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[3], 4);
    // During boot services this test leaves open whether a zero length reaches the firmware; in
    // the other phases it must not.
    if (phase != Phase::BootServices) EXPECT_EQ(firmware_copies(fw), 0u) << name_of(phase);
  }
}

// The flag has to be read anew on each call. Of the two copies only the second is counted, because
// it runs after the flag has dropped back to 0.
TEST(MemoryPrimitives, ExitWindowFlagLoweredReturnsToTheFirmware) {
  FakeFirmware fw;
  enter_phase(fw, Phase::ExitWindow);
  uint8_t a[2] = {1, 2}, b[2] = {};
  zimg::memmove(b, a, 2);
  zimg::firmware_exit_started = 0;  // the exit gave up
  zimg::memmove(b, a, 2);
  EXPECT_EQ(fw.count("CopyMem"), 1u);
}

// ---- configuration tables -----------------------------------------------------------------

const EFI_GUID G1 = fakefw::guid_of("11111111-2222-3333-4455-66778899aabb");
// Differs from G1 in the last byte only, so a comparison that stops early would confuse the two.
const EFI_GUID G2 = fakefw::guid_of("11111111-2222-3333-4455-66778899aabc");

TEST(ConfigTableFind, FirstMatchOverAllSixteenBytes) {
  FakeFirmware fw;
  fw.install_as_current_table();
  int first = 0, second = 0, other = 0;
  // G2 stands ahead of both G1 entries: a match on the first 15 bytes would return other for G1,
  // and a search from the end would return second.
  EFI_CONFIGURATION_TABLE entries[] = {{G2, &other}, {G1, &first}, {G1, &second}};
  EFI_SYSTEM_TABLE *st = fw.system_table();
  st->ConfigurationTable = entries;
  st->NumberOfTableEntries = 3;
  EXPECT_EQ(zimg::config_table_find(G1), &first);
  EXPECT_EQ(zimg::config_table_find(G2), &other);
  EFI_GUID near = G1;
  near.Data4[7] ^= 0x80;  // differs only in the last byte
  EXPECT_EQ(zimg::config_table_find(near), nullptr);
  // A count of 2 still covers the first G1 entry at index 1; a count of 1 leaves just G2 in reach.
  st->NumberOfTableEntries = 2;
  EXPECT_EQ(zimg::config_table_find(G1), &first);
  st->NumberOfTableEntries = 1;
  EXPECT_EQ(zimg::config_table_find(G1), nullptr) << "entries past the count are not read";
}

TEST(ConfigTableFind, CountBelowOneReadsNothing) {
  FakeFirmware fw;
  fw.install_as_current_table();
  EFI_SYSTEM_TABLE *st = fw.system_table();
  st->ConfigurationTable = nullptr;  // any read of the array would fault
  // The low 32 bits, read as a signed number, give 0, -1, the most negative value and 0 again.
  // None of them is at least one, so the lookup must end before it touches the array.
  for (uint64_t count : {0ull, 0xffffffffull, 0x80000000ull, 0x100000000ull}) {
    st->NumberOfTableEntries = count;
    EXPECT_EQ(zimg::config_table_find(G1), nullptr) << std::hex << count;
  }
}

// A lookup result must not be cached: the same GUID is absent, then present, then absent again.
// Installing a null pointer for a known GUID removes its entry.
TEST(ConfigTableFind, SeesTablesInstalledInBetween) {
  FakeFirmware fw;
  fw.install_as_current_table();
  int t = 0;
  EXPECT_EQ(zimg::config_table_find(G1), nullptr);
  ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&G1, &t), EFI_SUCCESS);
  EXPECT_EQ(zimg::config_table_find(G1), &t);
  ASSERT_EQ(fw.boot_services()->InstallConfigurationTable(&G1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(zimg::config_table_find(G1), nullptr);
}

TEST(GuidEqual, EveryByteCounts) {
  for (size_t i = 0; i < sizeof(EFI_GUID); ++i) {
    EFI_GUID other = G1;
    // Flips one bit in each of the 16 bytes in turn, so a byte left out of the comparison makes
    // its own round fail.
    reinterpret_cast<uint8_t *>(&other)[i] ^= 1;
    EXPECT_FALSE(zimg::guid_equal(G1, other)) << "byte " << i;
  }
  EXPECT_TRUE(zimg::guid_equal(G1, fakefw::guid_of("11111111-2222-3333-4455-66778899aabb")));
}

// ---- random bytes --------------------------------------------------------------------------

TEST(RandomBytes, DefaultAlgorithmAndBytesFromTheProtocol) {
  FakeFirmware fw;
  fw.install_as_current_table();
  fw.install_rng({0x10, 0x20, 0x30});
  uint8_t out[5] = {};
  ASSERT_EQ(zimg::efi_get_random_bytes(5, out), EFI_SUCCESS);
  // The three-byte pattern starts over after 0x30, which fills five bytes with the first two
  // values repeated.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x10, 0x20}));
  ASSERT_EQ(fw.rng_algorithms().size(), 1u);
  EXPECT_TRUE((fw.rng_algorithms()[0] == EFI_GUID{})) << "the NULL algorithm picks the default";
}

TEST(RandomBytes, FailuresPassThroughAndLeaveOutAlone) {
  struct Case {
    bool rng;
    const char *failing;
    EFI_STATUS status;
  } cases[] = {
      {false, nullptr, EFI_NOT_FOUND},
      {true, "LocateProtocol", EFI_DEVICE_ERROR},
      {true, "GetRNG", EFI_NOT_READY},
      {true, "GetRNG", EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    FakeFirmware fw;
    fw.install_as_current_table();
    if (c.rng) fw.install_rng();
    // Only the first call fails, so a retry would succeed and return a different status. The row
    // without an RNG needs no injected fault, since the lookup itself finds nothing.
    if (c.failing) fw.fail_call(c.failing, 1, c.status);
    uint8_t out[4] = {0xaa, 0xbb, 0xcc, 0xdd};
    EXPECT_EQ(zimg::efi_get_random_bytes(4, out), c.status) << (c.failing ? c.failing : "no rng");
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 0xdd}));
    // The count is 0 when the lookup already failed and 1 when GetRNG itself did, hence an upper
    // bound instead of an exact number.
    EXPECT_LE(fw.count("GetRNG"), 1u) << "no retry";
  }
}

// Found, but with nothing behind it: calling through it would crash the boot, so it is
// answered like no RNG at all.
TEST(RandomBytes, ProtocolFoundWithoutAnInterfaceCountsAsAbsent) {
  FakeFirmware fw;
  fw.install_as_current_table();
  fw.install_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, nullptr);
  uint8_t out[4] = {0xaa, 0xbb, 0xcc, 0xdd};
  EXPECT_EQ(zimg::efi_get_random_bytes(4, out), EFI_NOT_FOUND);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 0xdd}));
}

}  // namespace
