// PCI bus-master disabling: which devices lose their drivers, which bridges lose bus
// mastering, and how each failed step only skips its own device.
#include "boot/pci_quiesce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fakefw/fake_pci.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

// Runs zimg::pci_quiesce_for_exit against fake PCI functions and checks which handles lost their
// drivers, which command registers changed and what reached the console. Each test adds functions
// to FakePci, may plant a fault in FakeFirmware, makes the call and then reads what the two fakes
// recorded. The call walks the handles twice, first to disconnect drivers and then to clear bit 2
// (0x0004) of the command register on bridges. Several checks depend on that order and on handles
// being visited in the order they were added.
constexpr uint16_t VGA = 0x0300, OTHER_DISPLAY = 0x0380, BRIDGE = 0x0604, NIC = 0x0200;

std::string on_console(std::string text) {
  // After the insert the line feed sits at at + 1, so a step of 2 resumes just past it. A step of
  // 1 would find the same line feed again and the loop would not end.
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
    text.insert(at, "\r");
  return text;
}
const std::string LOCATE_ERROR = on_console("EFI stub: ERROR: Failed to locate PCI I/O handles\n");
const std::string WRITE_ERROR = on_console("EFI stub: ERROR: Failed to disable PCI busmastering\n");

// Device 3 and function 1 are fixed, so cases differ in bus, class and command alone. Bus 0 stands
// for the root bus.
FakePciFunction fn(UINTN bus, uint16_t class_word, uint16_t command) {
  FakePciFunction f;
  f.bus = bus;
  f.device = 3;
  f.function = 1;
  f.class_word = class_word;
  f.command = command;
  return f;
}

struct DeviceCase {
  const char *name;
  FakePciFunction function;
  bool disconnected;
  uint16_t command_after;
  // Kept apart from command_after because a needless write of an unchanged value would leave the
  // register looking right.
  bool written;
};

class PciQuiesce : public ::testing::Test {
 protected:
  // The code under test gets no table as an argument, so the fake has to be the current one before
  // the call.
  void SetUp() override { fw_.install_as_current_table(); }
  bool was_disconnected(EFI_HANDLE h) const {
    const auto &d = pci_.disconnected();
    return std::find(d.begin(), d.end(), h) != d.end();
  }
  size_t writes_to(EFI_HANDLE h) const {
    return std::count_if(pci_.writes().begin(), pci_.writes().end(),
                         [h](const PciWrite &w) { return w.handle == h; });
  }
  FakeFirmware fw_;
  // Built from fw_, so it must stay declared after it: members are initialised in declaration
  // order.
  FakePci pci_{fw_};
};

// The bridge rows show that bit 2 alone is cleared: 0x0107 becomes 0x0103 and 0xfffe becomes
// 0xfffa.
TEST_F(PciQuiesce, DisconnectsOffRootDevicesAndStopsEveryBridge) {
  const DeviceCase cases[] = {
      {"root-bus endpoint keeps drivers and bus mastering", fn(0, NIC, 0x0007), false, 0x0007,
       false},
      {"root-bus bridge keeps drivers, loses bus mastering", fn(0, BRIDGE, 0x0107), false, 0x0103,
       true},
      {"VGA off the root bus keeps its drivers", fn(1, VGA, 0x0007), false, 0x0007, false},
      {"another display class is disconnected", fn(1, OTHER_DISPLAY, 0x0007), true, 0x0007, false},
      {"endpoint off the root bus: drivers only", fn(2, NIC, 0x0006), true, 0x0006, false},
      {"bridge off the root bus: both", fn(2, BRIDGE, 0xfffe), true, 0xfffa, true},
      {"bridge with bus mastering already off gets no write", fn(1, BRIDGE, 0x0003), true, 0x0003,
       false},
  };
  std::vector<EFI_HANDLE> handles;
  for (const auto &c : cases) handles.push_back(pci_.add(c.function));
  // Taken after the devices are added, so the final comparison covers just what the call itself
  // allocated and kept.
  size_t before = fw_.outstanding().size();

  EXPECT_EQ(zimg::pci_quiesce_for_exit(), EFI_SUCCESS);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(was_disconnected(handles[i]), cases[i].disconnected);
    EXPECT_EQ(pci_.function(handles[i]).command, cases[i].command_after);
    EXPECT_EQ(writes_to(handles[i]), cases[i].written ? 1u : 0u);
  }
  for (const PciWrite &w : pci_.writes()) {
    EXPECT_EQ(w.width, uint32_t(EfiPciIoWidthUint16));
    // Offset 4 is the 16-bit command register. A wider write would also reach the status register
    // behind it, where writing ones clears bits.
    EXPECT_EQ(w.offset, 0x04u);
    EXPECT_EQ(w.count, 1u);
  }
  // Handle order within the first pass, and the whole first pass before any bridge write.
  std::vector<EFI_HANDLE> expected_order;
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].disconnected) expected_order.push_back(handles[i]);
  EXPECT_EQ(pci_.disconnected(), expected_order);
  EXPECT_EQ(pci_.narrowed_disconnects(), 0);
  const auto &calls = fw_.calls();
  auto last_disconnect = std::find(calls.rbegin(), calls.rend(), "DisconnectController");
  auto first_write = std::find(calls.begin(), calls.end(), "PciIo.Pci.Write");
  // With no write at all, first_write would be end() and the order check below would pass without
  // proving anything.
  ASSERT_NE(first_write, calls.end());
  // The left side turns the reverse iterator into a forward index: for element 5, rend() is 6
  // steps away, and 6 - 1 = 5.
  EXPECT_LT(calls.rend() - last_disconnect - 1, first_write - calls.begin());
  EXPECT_EQ(fw_.conout_text(), "");
  EXPECT_EQ(fw_.outstanding().size(), before) << fw_.describe_outstanding();
}

TEST_F(PciQuiesce, NoPciHandlesOnlyReportsTheSearch) {
  EXPECT_EQ(zimg::pci_quiesce_for_exit(), EFI_NOT_FOUND);
  EXPECT_EQ(fw_.conout_text(), LOCATE_ERROR);
  EXPECT_EQ(fw_.count("HandleProtocol"), 0u);
  EXPECT_EQ(fw_.count("FreePool"), 0u);
}

TEST_F(PciQuiesce, FailedSearchTouchesNoDevice) {
  pci_.add(fn(1, BRIDGE, 0x0007));
  size_t before = fw_.outstanding().size();
  // This bridge off the root bus would otherwise be both disconnected and written, so the empty
  // records below show that neither pass ran.
  fw_.fail_call("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(zimg::pci_quiesce_for_exit(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw_.conout_text(), LOCATE_ERROR);
  EXPECT_TRUE(pci_.disconnected().empty());
  EXPECT_TRUE(pci_.writes().empty());
  EXPECT_EQ(fw_.outstanding().size(), before);
}

struct FaultCase {
  const char *name;
  FakePciFunction function;
  bool null_interface;
  bool disconnected;
  uint16_t command_after;
  bool message;
};

// The member pointer selects the step that fails. f is a copy, so the fault stays with the
// function returned.
FakePciFunction with(FakePciFunction f, EFI_STATUS FakePciFunction::*field) {
  f.*field = EFI_DEVICE_ERROR;
  return f;
}

TEST_F(PciQuiesce, AFailedStepSkipsOnlyItsOwnDevice) {
  const FaultCase cases[] = {
      {"no interface: skipped in both passes", fn(1, BRIDGE, 0x0007), true, false, 0x0007, false},
      {"no location: not disconnected, bridge still stopped",
       with(fn(1, BRIDGE, 0x0007), &FakePciFunction::location_status), false, false, 0x0003, false},
      {"unreadable class word: left alone",
       with(fn(1, BRIDGE, 0x0007), &FakePciFunction::class_read_status), false, false, 0x0007,
       false},
      {"unreadable command: disconnected, no write",
       with(fn(1, BRIDGE, 0x0007), &FakePciFunction::command_read_status), false, true, 0x0007,
       false},
      {"refused write: reported", with(fn(0, BRIDGE, 0x0007), &FakePciFunction::write_status),
       false, false, 0x0007, true},
  };
  std::vector<EFI_HANDLE> handles;
  for (const auto &c : cases) handles.push_back(pci_.add(c.function, c.null_interface));
  // A healthy bridge after all of them is still served.
  EFI_HANDLE last = pci_.add(fn(3, BRIDGE, 0x0006));

  zimg::pci_quiesce_for_exit();

  int messages = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(was_disconnected(handles[i]), cases[i].disconnected);
    EXPECT_EQ(pci_.function(handles[i]).command, cases[i].command_after);
    messages += cases[i].message;
  }
  EXPECT_TRUE(was_disconnected(last));
  // Clearing bit 2 of 0x0006 leaves 0x0002.
  EXPECT_EQ(pci_.function(last).command, 0x0002);
  std::string expected;
  for (int i = 0; i < messages; ++i) expected += WRITE_ERROR;
  // The whole text is compared, so a message from one of the steps that should be skipped silently
  // fails the test too.
  EXPECT_EQ(fw_.conout_text(), expected);
}

// Lookups run a, b in the first pass and a, b again in the second, so the third one belongs to a
// in the bridge pass. That leaves a at 0x0007, while b goes from 0x0005 to 0x0001.
TEST_F(PciQuiesce, FailingDisconnectOrLookupDoesNotStopTheBridgePass) {
  EFI_HANDLE a = pci_.add(fn(1, BRIDGE, 0x0007));
  EFI_HANDLE b = pci_.add(fn(2, BRIDGE, 0x0005));
  fw_.fail_call("DisconnectController", 1, EFI_DEVICE_ERROR);
  // The first lookup of the second pass (third HandleProtocol overall) fails.
  fw_.fail_call("HandleProtocol", 3, EFI_UNSUPPORTED);
  EXPECT_EQ(zimg::pci_quiesce_for_exit(), EFI_SUCCESS);
  EXPECT_EQ(pci_.function(a).command, 0x0007);
  EXPECT_EQ(pci_.function(b).command, 0x0001);
  EXPECT_TRUE(was_disconnected(b));
  EXPECT_EQ(fw_.conout_text(), "");
}

}  // namespace
