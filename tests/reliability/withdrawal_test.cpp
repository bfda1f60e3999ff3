// A table that the firmware refuses to withdraw is still published: its record must then stay
// allocated, or the kernel (or anyone reading the configuration table) reads freed memory.
// Found by the fault sweep.
#include <gtest/gtest.h>

#include <functional>

#include "boot/exit.h"
#include "firmware/pages.h"
#include "tables/display.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

EFI_STATUS refusing_callback(zimg::MemoryMapRecord *, void *) { return EFI_LOAD_ERROR; }

struct WithdrawalCase {
  const char *name;
  EFI_GUID guid;
  const char *failing;  // the call that fails first, so that the table is withdrawn
  int occurrence;
  std::function<void()> run;
};

bool allocated(FakeFirmware &fw, const void *block) {
  for (const Allocation &a : fw.outstanding())
    if (a.pool && a.address == reinterpret_cast<uint64_t>(block)) return true;
  return false;
}

class RefusedWithdrawal : public ::testing::Test {
 protected:
  LoaderOptionsGuard options_;
};

void expect_record_kept(const WithdrawalCase &c) {
  SCOPED_TRACE(c.name);
  FakeFirmware fw;
  fw.install_as_current_table();
  if (c.failing) fw.fail_call(c.failing, c.occurrence, EFI_DEVICE_ERROR);
  fw.fail_call("InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES);  // the withdrawal
  c.run();
  void *table = fw.table(c.guid);
  EXPECT_TRUE(table == nullptr || allocated(fw, table)) << "published but freed";
  EXPECT_TRUE(fw.faults().empty()) << ::testing::PrintToString(fw.faults());
}

TEST_F(RefusedWithdrawal, ExitRecordStaysWhileTheTableIsPublished) {
  expect_record_kept({"memory map after a failed exit callback", TARPO_EFI_MEMORY_MAP_TABLE_GUID,
                      nullptr, 0,
                      [] { zimg::handover_leave_boot_services(nullptr, nullptr, &refusing_callback); }});
}

TEST_F(RefusedWithdrawal, RecordStaysWhileTheTableIsPublished) {
  const WithdrawalCase cases[] = {
      {"display information", TARPO_EFI_DISPLAY_INFO_TABLE_GUID, nullptr, 0,
       [] { zimg::display_info_remove(zimg::display_info_create()); }},
      {"memory map after a failed fill", TARPO_EFI_MEMORY_MAP_TABLE_GUID, "GetMemoryMap", 2,
       [] {
         zimg::MemoryMapRecord *record = nullptr;
         zimg::memmap_fetch(&record, true);
       }},
  };
  for (const WithdrawalCase &c : cases) expect_record_kept(c);
}

}  // namespace
