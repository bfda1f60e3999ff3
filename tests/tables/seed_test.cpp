// The random-seed table: what each source contributes and where, the earlier loader's table
// taken over or left alone, and what is wiped and freed in every outcome.
#include "tables/seed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;
using fakefw::FakeFirmware;
using fakefw::operator==;

using Bytes = std::vector<uint8_t>;

const std::u16string NAME = u"RandomSeed";
const std::string NOTHING_GATHERED =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string RETAINING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
const std::string NO_MEMORY = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 3 * i + 1);
  return b;
}

bool all_zero(const Bytes &b) {
  for (uint8_t x : b)
    if (x) return false;
  return true;
}

// Pool contents as FreePool saw them, so a wipe before the free can be checked.
std::map<const void *, Bytes> freed;
EFI_STATUS (*real_free_pool)(void *) = nullptr;
EFI_STATUS recording_free_pool(void *p) {
  for (const auto &a : FakeFirmware::current().outstanding())
    if (a.pool && a.address == reinterpret_cast<uint64_t>(p))
      freed[p] = Bytes(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + a.size);
  return real_free_pool(p);
}

// The variable's size probe can report sizes no test can store; a read can claim too much.
uint64_t probe_report = 0;
uint64_t read_claim = 0;
EFI_STATUS (*real_get_variable)(const CHAR16 *, const EFI_GUID *, uint32_t *, UINTN *, void *) = nullptr;
EFI_STATUS odd_get_variable(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes,
                            UINTN *size, void *data) {
  if (probe_report && data == nullptr) {
    FakeFirmware::current().enter("GetVariable");
    *size = probe_report;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_STATUS st = real_get_variable(name, guid, attributes, size, data);
  if (read_claim && st == EFI_SUCCESS) *size = read_claim;
  return st;
}

struct Rig {
  Rig() {
    fw.install_as_current_table();
    freed.clear();
    real_free_pool = fw.boot_services()->FreePool;
    fw.boot_services()->FreePool = &recording_free_pool;
    real_get_variable = fw.runtime_services()->GetVariable;
    fw.runtime_services()->GetVariable = &odd_get_variable;
    probe_report = read_claim = 0;
  }
  ~Rig() { probe_report = read_claim = 0; }

  void variable(const Bytes &data) {
    fw.set_variable(NAME, TARPO_EFI_BOOT_SEED_TABLE_GUID, EFI_VARIABLE_NON_VOLATILE |
                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, data);
  }
  // An earlier loader's table in pool, installed as the firmware shows it.
  uint8_t *earlier_table(uint32_t length, uint8_t seed = 0x90) {
    earlier = static_cast<uint8_t *>(fw.allocate_pool_for_caller(EfiACPIReclaimMemory, 4 + length));
    std::memcpy(earlier, &length, 4);
    Bytes data = pattern(length, seed);
    if (length) std::memcpy(earlier + 4, data.data(), length);
    earlier_bytes = Bytes(earlier, earlier + 4 + length);
    fw.install_table(TARPO_EFI_BOOT_SEED_TABLE_GUID, earlier);
    return earlier;
  }

  const uint8_t *table() const {
    return static_cast<const uint8_t *>(fw.table(TARPO_EFI_BOOT_SEED_TABLE_GUID));
  }
  uint32_t seed_length() const {
    uint32_t n;
    std::memcpy(&n, table(), 4);
    return n;
  }
  Bytes seed() const { return Bytes(table() + 4, table() + 4 + seed_length()); }
  uint64_t pool_size(const void *p) const {
    for (const auto &a : fw.outstanding())
      if (a.address == reinterpret_cast<uint64_t>(p)) return a.size;
    return 0;
  }
  bool variable_left() const { return fw.has_variable(NAME, TARPO_EFI_BOOT_SEED_TABLE_GUID); }
  // Whether the earlier table is still allocated with the bytes it came with.
  bool earlier_intact() const {
    return pool_size(earlier) == earlier_bytes.size() &&
           Bytes(earlier, earlier + earlier_bytes.size()) == earlier_bytes;
  }
  // The new record is the only allocation beyond an earlier table that was not freed.
  void expect_record(uint64_t size) {
    EXPECT_EQ(pool_size(table()), size) << fw.describe_outstanding();
    size_t expected = 1 + (earlier && freed.count(earlier) == 0 ? 1 : 0);
    EXPECT_EQ(fw.outstanding().size(), expected) << fw.describe_outstanding();
    for (const auto &a : fw.outstanding()) EXPECT_EQ(a.type, EfiACPIReclaimMemory);
    EXPECT_TRUE(fw.faults().empty());
  }

  fakefw::LoaderOptionsGuard options;
  FakeFirmware fw;
  uint8_t *earlier = nullptr;
  Bytes earlier_bytes;
};

const Bytes RNG = pattern(64, 0x40);  // the fake serves these cyclically
Bytes rng32() { return Bytes(RNG.begin(), RNG.begin() + 32); }
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- what goes into the table ---------------------------------------------------------------

TEST(SeedPublishTable, GathersRngVariableAndEarlierBytesInThatOrder) {
  Bytes var64 = pattern(64, 7);
  struct Case {
    const char *name;
    bool rng, raw;
    const char *failing;  // a call failed once with EFI_DEVICE_ERROR
    Bytes variable;
    bool with_variable;
    uint32_t earlier;  // seed bytes of an earlier table, 0 for none
    Bytes expected_prefix;  // the seed before the earlier table's bytes
    bool earlier_taken;
    bool variable_deleted;
    size_t rng_calls;
  } cases[] = {
      {"raw RNG", true, true, nullptr, {}, false, 0, rng32(), false, false, 1},
      {"raw refused: default algorithm", true, false, nullptr, {}, false, 0, rng32(), false, false, 2},
      {"RNG and variable", true, true, nullptr, var64, true, 0, join({rng32(), var64}), false, true, 1},
      {"failing RNG, variable", true, true, "GetRNG", var64, true, 0, var64, false, true, 1},
      {"variable only", false, true, nullptr, var64, true, 0, var64, false, true, 0},
      {"earlier of 512 taken over", true, true, nullptr, {}, false, 512, rng32(), true, false, 1},
      {"earlier of 513 left alone", true, true, nullptr, {}, false, 513, rng32(), false, false, 1},
      {"all three", true, true, nullptr, pattern(5, 9), true, 20, join({rng32(), pattern(5, 9)}),
       true, true, 1},
  };
  for (const Case &c : cases) {
    Rig r;
    if (c.rng) r.fw.install_rng(RNG, c.raw);
    if (c.with_variable) r.variable(c.variable);
    if (c.earlier) r.earlier_table(c.earlier);
    if (c.failing) r.fw.fail_call(c.failing, 1, EFI_DEVICE_ERROR);
    ASSERT_EQ(seed_publish_table(), EFI_SUCCESS) << c.name;
    ASSERT_NE(r.table(), nullptr) << c.name;
    Bytes want = c.expected_prefix;
    if (c.earlier_taken) want = join({want, pattern(c.earlier, 0x90)});
    EXPECT_EQ(r.seed(), want) << c.name;
    EXPECT_EQ(r.fw.count("GetRNG"), c.rng_calls) << c.name;
    if (!c.failing) {  // an injected failure never reaches the RNG's own bookkeeping
      const auto &algorithms = r.fw.rng_algorithms();
      ASSERT_EQ(algorithms.size(), c.rng_calls) << c.name;
      if (c.rng_calls) EXPECT_TRUE(algorithms[0] == EFI_RNG_ALGORITHM_RAW) << c.name;
      if (c.rng_calls == 2) EXPECT_TRUE(algorithms[1] == EFI_GUID{}) << c.name << ": the default";
    }
    EXPECT_EQ(r.variable_left(), c.with_variable && !c.variable_deleted) << c.name;
    // Sized for everything the sources could give, before any was read.
    uint64_t size = 4 + (c.rng ? 32 : 0) + c.variable.size() + (c.earlier <= 512 ? c.earlier : 0);
    r.expect_record(size);
    if (c.earlier) {
      EXPECT_EQ(freed.count(r.earlier) == 0, !c.earlier_taken) << c.name;
      if (c.earlier_taken && freed.count(r.earlier)) {  // seed wiped before the free, length left
        const Bytes &seen = freed[r.earlier];
        EXPECT_EQ(Bytes(seen.begin(), seen.begin() + 4), Bytes(r.earlier_bytes.begin(), r.earlier_bytes.begin() + 4));
        EXPECT_TRUE(all_zero(Bytes(seen.begin() + 4, seen.end()))) << c.name;
      } else {
        EXPECT_TRUE(r.earlier_intact()) << c.name;
      }
    }
    EXPECT_EQ(r.fw.conout_text(), "") << c.name;
  }
}

TEST(SeedPublishTable, AVariableThatCannotBeTakenIsWipedAndNotCounted) {
  Bytes var64 = pattern(64, 7);
  struct Case {
    const char *name;
    const char *service;
    int occurrence;
  } cases[] = {
      {"read fails", "GetVariable", 2},  // the first call is the size probe
      {"deletion fails", "SetVariable", 1},
  };
  for (const Case &c : cases) {
    Rig r;
    r.fw.install_rng(RNG);
    r.variable(var64);
    r.fw.fail_call(c.service, c.occurrence, EFI_DEVICE_ERROR);
    ASSERT_EQ(seed_publish_table(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(r.seed(), rng32()) << c.name;
    r.expect_record(4 + 32 + 64);
    Bytes place(r.table() + 36, r.table() + 100);
    EXPECT_TRUE(all_zero(place)) << c.name << ": the variable's place is wiped";
    EXPECT_TRUE(r.variable_left()) << c.name;
    EXPECT_EQ(r.fw.count("SetVariable"), c.occurrence == 2 ? 0u : 1u) << c.name;
  }
}

TEST(SeedPublishTable, AnEmptyVariableIsNeitherReadNorDeleted) {
  Rig r;
  r.fw.install_rng(RNG);
  r.variable({});
  ASSERT_EQ(seed_publish_table(), EFI_SUCCESS);
  EXPECT_EQ(r.seed(), rng32());
  EXPECT_EQ(r.fw.count("GetVariable"), 1u);
  EXPECT_EQ(r.fw.count("SetVariable"), 0u);
  EXPECT_TRUE(r.variable_left());
}

// ---- no new table ----------------------------------------------------------------------------

TEST(SeedPublishTable, WithoutRngOrVariableNothingHappens) {
  for (bool with_earlier : {false, true})
    for (bool interfaceless_rng : {false, true}) {
      SCOPED_TRACE(testing::Message() << "earlier " << with_earlier << ", RNG found without an "
                                      << "interface " << interfaceless_rng);
      Rig r;
      if (with_earlier) r.earlier_table(16);
      // Found, but with nothing behind it: as good as no RNG at all.
      if (interfaceless_rng)
        r.fw.install_protocol(r.fw.add_handle(), EFI_RNG_PROTOCOL_GUID, nullptr);
      EXPECT_EQ(seed_publish_table(), EFI_NOT_FOUND) << "LocateProtocol's status";
      EXPECT_EQ(r.fw.conout_text(), "");
      EXPECT_EQ(r.fw.count("AllocatePool"), 0u);
      if (with_earlier) {
        EXPECT_EQ(r.table(), r.earlier);
        EXPECT_TRUE(r.earlier_intact());
      } else {
        EXPECT_EQ(r.table(), nullptr);
      }
    }
}

TEST(SeedPublishTable, DiscardsTheRecordWipedWhenNothingCanBeHandedOver) {
  struct Case {
    const char *name;
    const char *service;  // failed on its first call
    bool earlier;
    EFI_STATUS expected;
    std::string message;
  } cases[] = {
      {"RNG fails, earlier table", "GetRNG", true, EFI_DEVICE_ERROR, NOTHING_GATHERED + RETAINING},
      {"RNG fails, nothing earlier", "GetRNG", false, EFI_DEVICE_ERROR, NOTHING_GATHERED},
      {"installation refused", "InstallConfigurationTable", true, EFI_DEVICE_ERROR,
       NOTHING_GATHERED + RETAINING},
  };
  for (const Case &c : cases) {
    Rig r;
    r.fw.install_rng(RNG);
    if (c.earlier) r.earlier_table(8);
    r.fw.fail_call(c.service, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(seed_publish_table(), c.expected) << c.name;
    EXPECT_EQ(r.fw.conout_text(), c.message) << c.name;
    EXPECT_EQ(r.table(), c.earlier ? r.earlier : nullptr) << c.name;
    if (c.earlier) EXPECT_TRUE(r.earlier_intact()) << c.name;
    EXPECT_EQ(r.fw.outstanding().size(), c.earlier ? 1u : 0u) << c.name << r.fw.describe_outstanding();
    ASSERT_EQ(freed.size(), 1u) << c.name;
    EXPECT_EQ(freed.begin()->second.size(), 4u + 32 + (c.earlier ? 8 : 0)) << c.name;
    EXPECT_TRUE(all_zero(freed.begin()->second)) << c.name << ": wiped before the free";
  }
}

// A variable that reads back empty is taken and deleted, yet gives nothing: no table goes
// out, so the caller must not be told of success.
TEST(SeedPublishTable, AVariableReadBackEmptyIsNoSuccess) {
  Rig r;
  r.variable({});
  probe_report = 16;
  EXPECT_EQ(seed_publish_table(), EFI_NOT_FOUND);
  EXPECT_EQ(r.fw.conout_text(), NOTHING_GATHERED);
  EXPECT_EQ(r.table(), nullptr);
  EXPECT_FALSE(r.variable_left());
  EXPECT_TRUE(r.fw.outstanding().empty()) << r.fw.describe_outstanding();
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed.begin()->second.size(), 4u + 16);
  EXPECT_TRUE(all_zero(freed.begin()->second));
}

TEST(SeedPublishTable, AllocationFailureWarnsAndReturnsItsStatus) {
  for (uint32_t earlier : {0u, 600u}) {
    Rig r;
    r.fw.install_rng(RNG);
    if (earlier) r.earlier_table(earlier);
    r.fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(seed_publish_table(), EFI_OUT_OF_RESOURCES);
    // The retaining warning follows whenever an earlier table exists, whatever its length.
    EXPECT_EQ(r.fw.conout_text(), NO_MEMORY + (earlier ? RETAINING : ""));
    EXPECT_EQ(r.fw.count("GetRNG"), 0u);
  }
}

// ---- sizes the 32-bit counts cannot hold ------------------------------------------------------

TEST(SeedPublishTable, OversizedVariablesAreNeverReadIntoTheRecord) {
  struct Case {
    const char *name;
    uint64_t probe;
    bool rng;
    EFI_STATUS expected;
    size_t get_variable_calls;
    std::string message;
    uint32_t earlier = 0;  // seed bytes of an earlier table
  } cases[] = {
      // refused as absent: with no RNG the operation ends before allocating anything
      {"2^32 bytes", 1ull << 32, false, EFI_NOT_FOUND, 1, ""},
      {"2^32 + 16 bytes, RNG", (1ull << 32) + 16, true, EFI_SUCCESS, 1, ""},
      {"just below 2^32", 0xfffffff0ull, true, EFI_SUCCESS, 1, ""},
      // within 32 bits but at least 2^31 in total: the size read as signed asks too much
      {"2^31 bytes", 1ull << 31, true, EFI_OUT_OF_RESOURCES, 1, NO_MEMORY},
      // The largest variable still counted: with the RNG and 512 earlier bytes the total is all
      // ones, which must not wrap the record's size to a few bytes.
      {"a total of all ones", 0xffffffffull - 32 - 512, true, EFI_OUT_OF_RESOURCES, 1,
       NO_MEMORY + RETAINING, 512},
  };
  for (const Case &c : cases) {
    Rig r;
    if (c.rng) r.fw.install_rng(RNG);
    if (c.earlier) r.earlier_table(c.earlier);
    probe_report = c.probe;
    EXPECT_EQ(seed_publish_table(), c.expected) << c.name;
    EXPECT_EQ(r.fw.count("GetVariable"), c.get_variable_calls) << c.name;
    EXPECT_EQ(r.fw.count("SetVariable"), 0u) << c.name;
    EXPECT_EQ(r.fw.conout_text(), c.message) << c.name;
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(r.seed(), rng32()) << c.name;
      r.expect_record(4 + 32);
    }
  }
}

TEST(SeedPublishTable, AReadClaimingMoreThanItsPlaceIsNotTrusted) {
  Rig r;
  r.fw.install_rng(RNG);
  r.variable(pattern(16, 3));
  r.earlier_table(8);
  read_claim = 600;
  ASSERT_EQ(seed_publish_table(), EFI_SUCCESS);
  EXPECT_EQ(r.seed(), join({rng32(), pattern(8, 0x90)}));
  Bytes place(r.table() + 36 + 8, r.table() + 36 + 16);
  EXPECT_TRUE(all_zero(place)) << "the variable's place behind the taken-over bytes";
  EXPECT_TRUE(r.variable_left());
  r.expect_record(4 + 32 + 16 + 8);
}

}  // namespace
