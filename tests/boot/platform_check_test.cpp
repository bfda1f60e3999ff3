// The platform check: which first processor records keep SetVirtualAddressMap allowed, and the
// SMBIOS string lookup it relies on.
#include "boot/platform_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "boot/options.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_smbios.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

// The console holds CR LF line ends, and the cases compare its whole text, so a second warning or
// a stray message would fail them too.
const std::string WARNING = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";
// No listed ID matches this one: its low nibble is 1 as in 0x0a160001, but its upper half is
// 0x000d, not 0x0a16. With it, a case's outcome rests on the version string alone.
constexpr uint32_t PLAIN_ID = 0x000d0f41;

// `version` is a string number, not text: 2 with {"S", "eMAG 8180"} names "eMAG 8180".
std::vector<uint8_t> cpu(uint32_t id, uint8_t version, std::vector<std::string> strings) {
  return smbios_processor(0x0400, id, version, strings);
}
// A processor record whose formatted part ends after `length` bytes (header included), as
// older SMBIOS versions wrote it; its string set follows right there.
std::vector<uint8_t> short_cpu(uint8_t length, uint32_t id, uint8_t version,
                               std::vector<std::string> strings) {
  std::vector<uint8_t> full = smbios_processor(0x0400, id, version, {});
  // The first 4 bytes are the header, which smbios_record writes anew, so `length` must be at
  // least 4. 0x0c keeps offsets 4 to 11, just enough for the ID at 8 to 11; 0x0b loses the ID's
  // top byte, 0x0a.
  std::vector<uint8_t> formatted(full.begin() + 4, full.begin() + length);
  return smbios_record(4, 0x0400, formatted, strings);
}
// A record of another type, which the search for a processor has to pass over.
std::vector<uint8_t> bios() {
  return smbios_record(0, 0x0000, std::vector<uint8_t>(0x14, 0), {"v"});
}

struct DecisionCase {
  const char *name;
  // When false, no FakeSmbios is created and `records` goes unused.
  bool protocol;
  std::vector<std::vector<uint8_t>> records;
  bool novamap;
  bool stays_allowed;  // virtual_map_off left at 0 (only when novamap is not given)
  bool warning;
};

class PlatformCheck : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this guard is constructed before the body
  // and destroyed after it; the body writes the global virtual_map_off.
  LoaderOptionsGuard options_;
};

TEST_F(PlatformCheck, OnlyListedProcessorsKeepTheVirtualMap) {
  const DecisionCase cases[] = {
      {"no SMBIOS protocol", false, {}, false, false, false},
      {"no processor record", true, {bios()}, false, false, false},
      {"listed ID A", true, {cpu(0x0a160001, 2, {"S", "X"})}, false, true, true},
      {"listed ID B, bits 4..15 ignored",
       true,
       {cpu(0x0a16fff2, 2, {"S", "X"})},
       false,
       true,
       true},
      {"low nibble 3 is not listed", true, {cpu(0x0a160003, 2, {"S", "X"})}, false, false, false},
      {"upper half differs", true, {cpu(0x0a170001, 2, {"S", "X"})}, false, false, false},
      {"first prefix, longer string",
       true,
       {cpu(PLAIN_ID, 2, {"S", "Ampere(TM) Altra(TM) Processor Q80-30"})},
       false,
       true,
       true},
      {"first prefix cut short",
       true,
       {cpu(PLAIN_ID, 2, {"S", "Ampere(TM) Altra(TM)"})},
       false,
       false,
       false},
      {"second prefix", true, {cpu(PLAIN_ID, 2, {"S", "eMAG 8180"})}, false, true, true},
      {"prefix is case-sensitive", true, {cpu(PLAIN_ID, 2, {"S", "emag"})}, false, false, false},
      {"version number 0 picks the first string",
       true,
       {cpu(PLAIN_ID, 0, {"eMAG", "X"})},
       false,
       true,
       true},
      {"one past the set: the empty end string",
       true,
       {cpu(PLAIN_ID, 3, {"S", "eMAG"})},
       false,
       false,
       false},
      {"further past the set: no string",
       true,
       {cpu(PLAIN_ID, 9, {"S", "eMAG"})},
       false,
       false,
       false},
      {"record too short to hold the fields: its strings are not read as them",
       true,
       {smbios_record(4, 0x0400, {0, 0, 0, 0}, {"eMAG8180\x01"})},
       false,
       false,
       false},
      {"ID in a record of Length 0x0C", true, {short_cpu(0x0c, 0x0a160001, 0, {})}, false, true,
       true},
      // Read past Length, the first string's byte would complete a listed ID.
      {"ID cut short by Length 0x0B", true, {short_cpu(0x0b, 0x0a160001, 0, {"\x0a"})}, false,
       false, false},
      // Read past Length, the first string's byte would name the string "eMAG".
      {"Length 0x10 holds no version field", true, {short_cpu(0x10, PLAIN_ID, 0, {"\x02", "eMAG"})},
       false, false, false},
      {"Length 0x11 holds the version field", true, {short_cpu(0x11, PLAIN_ID, 1, {"eMAG"})}, false,
       true, true},
      {"only the first processor record counts",
       true,
       {bios(), cpu(PLAIN_ID, 2, {"S", "X"}), cpu(0x0a160001, 2, {"S", "eMAG"})},
       false,
       false,
       false},
      {"listed processor with novamap: still warned, still off",
       true,
       {cpu(0x0a160001, 2, {"S", "X"})},
       true,
       false,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirmware fw;
    fw.install_as_current_table();
    // Declared after `fw`, on which it is built, so it is destroyed first.
    std::optional<FakeSmbios> smbios;
    if (c.protocol) {
      smbios.emplace(fw);
      for (const auto &r : c.records) smbios->add(r);
    }
    // Set anew for each case, since the flag still holds the previous decision. With novamap it
    // starts at 1, and even a listed processor must not clear it.
    zimg::virtual_map_off = c.novamap;
    EXPECT_EQ(zimg::platform_decide_virtual_map(), EFI_SUCCESS);
    EXPECT_EQ(zimg::virtual_map_off, c.stays_allowed ? 0 : 1);
    EXPECT_EQ(fw.conout_text(), c.warning ? WARNING : "");
    if (smbios) {
      // One query, even when a second processor record follows: the search ends at the first
      // match. The assertion also guards the index below.
      ASSERT_EQ(smbios->queries().size(), 1u);
      // Handle 0xfffe asks the protocol to start at the first record, and 4 is the type filter.
      EXPECT_EQ(smbios->queries()[0], (std::pair<uint16_t, uint16_t>{0xfffe, 4}));
    }
  }
}

TEST_F(PlatformCheck, FailingLookupCountsAsNoRecord) {
  FakeFirmware fw;
  fw.install_as_current_table();
  FakeSmbios smbios(fw);
  // Both the ID and the string are listed, so only the faults below can make the lookup come back
  // empty.
  smbios.add(cpu(0x0a160001, 2, {"S", "eMAG"}));
  fw.fail_call("Smbios.GetNext", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(zimg::smbios_first_of_type(4), nullptr);
  // Occurrence 1 above failed just the first GetNext; 0 fails every LocateProtocol, so the
  // decision below meets the fault as well.
  fw.fail_call("LocateProtocol", 0, EFI_NOT_FOUND);
  EXPECT_EQ(zimg::smbios_first_of_type(4), nullptr);
  zimg::platform_decide_virtual_map();
  EXPECT_EQ(zimg::virtual_map_off, 1);
}

TEST(SmbiosStrings, NumbersCountFromOneThroughTheSet) {
  struct Case {
    std::vector<std::string> strings;
    uint8_t number;
    const char *expected;  // nullptr: no string
  } cases[] = {
      {{"a", "bc", "d"}, 0, "a"},
      {{"a", "bc", "d"}, 1, "a"},
      {{"a", "bc", "d"}, 2, "bc"},
      {{"a", "bc", "d"}, 3, "d"},
      {{"a", "bc", "d"}, 4, ""},
      {{"a", "bc", "d"}, 5, nullptr},
      {{"a", "bc", "d"}, 255, nullptr},
      {{}, 1, ""},
      {{}, 2, nullptr},
  };
  for (const auto &c : cases) {
    // The strings start at offset 6, after 4 header bytes and these two. A lookup starting two
    // bytes early would read "Ufa" for "a".
    std::vector<uint8_t> bytes = smbios_record(11, 7, {0x55, 0x66}, c.strings);
    auto *record = reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(bytes.data());
    const char *got = zimg::smbios_pick_string(record, &c.number);
    SCOPED_TRACE(int(c.number));
    // Null and "" are different answers: for three strings, 4 lands on the empty string that
    // closes the set, and 5 finds nothing.
    if (!c.expected) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.expected);
    // The answer lies inside the record's own bytes.
    EXPECT_GE(got, reinterpret_cast<const char *>(bytes.data()) + 6);
    // Strictly below the end: number 4 of the three strings points at the record's last byte,
    // offset 13 of 14.
    EXPECT_LT(got, reinterpret_cast<const char *>(bytes.data() + bytes.size()));
  }
  uint8_t one = 1;
  // smbios_first_of_type returns null when it finds nothing, and the string lookup must accept
  // that as its record.
  EXPECT_EQ(zimg::smbios_pick_string(nullptr, &one), nullptr);
}

}  // namespace
