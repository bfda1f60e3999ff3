// Withdrawing a published record: under UEFI a withdrawal fails with EFI_NOT_FOUND exactly when
// no entry has the GUID, so then nothing points at the record and it must be freed; any other
// refusal may leave the table published, and then the record must stay allocated (or the kernel,
// or anyone reading the configuration table, reads freed memory) and still describe only what
// its block holds.
#include <gtest/gtest.h>

#include "boot/exit.h"
#include "firmware/pages.h"
#include "tables/display.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

constexpr uint64_t PAGE = 4096;

EFI_STATUS refusing_callback(zimg::MemoryMapRecord *, void *) { return EFI_LOAD_ERROR; }

// Grows the map past the record's spare room as soon as its table is installed, so that the fill
// answers EFI_BUFFER_TOO_SMALL and writes the size it would need into the record.
void outgrow_the_record(FakeFirmware &fw) {
  fw.after_call("InstallConfigurationTable", [&fw] {
    for (uint64_t i = 0; i < zimg::MEMORY_MAP_SPARE_DESCRIPTORS + 1; ++i)
      fw.add_descriptor({EfiRuntimeServicesData, 0, 0x70000000 + i * PAGE, 0, 1, EFI_MEMORY_RUNTIME});
  });
}

struct WithdrawalSite {
  const char *name;
  EFI_GUID guid;
  bool memory_map;  // the record is a MemoryMapRecord
  void (*prepare)(FakeFirmware &);
  void (*run)();
};

const WithdrawalSite SITES[] = {
    {"display information", TARPO_EFI_DISPLAY_INFO_TABLE_GUID, false, [](FakeFirmware &) {},
     [] { zimg::display_info_remove(zimg::display_info_create()); }},
    {"memory map after a failed exit callback", TARPO_EFI_MEMORY_MAP_TABLE_GUID, true,
     [](FakeFirmware &) {},
     [] { zimg::handover_leave_boot_services(nullptr, nullptr, &refusing_callback); }},
    {"memory map after a fill that outgrew it", TARPO_EFI_MEMORY_MAP_TABLE_GUID, true,
     outgrow_the_record,
     [] {
       zimg::MemoryMapRecord *record = nullptr;
       zimg::memmap_fetch(&record, true);
     }},
};

bool allocated(FakeFirmware &fw, const void *block) {
  for (const Allocation &a : fw.outstanding())
    if (a.pool && a.address == reinterpret_cast<uint64_t>(block)) return true;
  return false;
}

class Withdrawal : public ::testing::Test {
 protected:
  LoaderOptionsGuard options_;
};

// Runs a site with its withdrawal answered `answer`; the firmware is left for the checks.
void withdraw_with(FakeFirmware &fw, const WithdrawalSite &site, EFI_STATUS answer) {
  fw.install_as_current_table();
  site.prepare(fw);
  fw.fail_call("InstallConfigurationTable", 2, answer);  // the withdrawal
  site.run();
  EXPECT_EQ(fw.count("InstallConfigurationTable"), 2u) << "the table was withdrawn";
  EXPECT_TRUE(fw.faults().empty()) << ::testing::PrintToString(fw.faults());
}

TEST_F(Withdrawal, NotFoundMeansNothingPointsAtTheRecordSoItIsFreed) {
  for (const WithdrawalSite &site : SITES) {
    SCOPED_TRACE(site.name);
    FakeFirmware fw;
    withdraw_with(fw, site, EFI_NOT_FOUND);
    EXPECT_EQ(fw.table(site.guid), nullptr);
    EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
  }
}

TEST_F(Withdrawal, OtherRefusalsKeepThePublishedRecordAllocatedAndWithinItsBlock) {
  for (const WithdrawalSite &site : SITES)
    for (EFI_STATUS answer : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
      SCOPED_TRACE(std::string(site.name) + (answer == EFI_INVALID_PARAMETER
                                                 ? ", EFI_INVALID_PARAMETER"
                                                 : ", EFI_OUT_OF_RESOURCES"));
      FakeFirmware fw;
      withdraw_with(fw, site, answer);
      void *table = fw.table(site.guid);
      ASSERT_NE(table, nullptr) << "a refused withdrawal leaves the table published";
      EXPECT_TRUE(allocated(fw, table)) << "published but freed";
      EXPECT_EQ(fw.outstanding().size(), 1u) << fw.describe_outstanding();
      if (site.memory_map) {
        auto *record = static_cast<zimg::MemoryMapRecord *>(table);
        EXPECT_LE(record->memory_map_size, record->descriptor_capacity)
            << "a reader would run past the block";
      }
    }
}

}  // namespace
