// PCI I/O handles for the fake firmware: each function has a location and a configuration
// space of which the class word (0x0A) and the command register (0x04) are modelled; reads
// and writes of other registers answer EFI_UNSUPPORTED. DisconnectController is installed
// into the boot services and records the handles it was asked to stop.
//
// Calls go through FakeFirmware::enter as "PciIo.GetLocation", "PciIo.Pci.Read",
// "PciIo.Pci.Write" and "DisconnectController"; a function can also be made to refuse one
// of them on its own (the *_status fields).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

struct FakePciFunction {
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  uint16_t class_word = 0;
  uint16_t command = 0;
  EFI_STATUS location_status = EFI_SUCCESS;
  EFI_STATUS class_read_status = EFI_SUCCESS;
  EFI_STATUS command_read_status = EFI_SUCCESS;
  EFI_STATUS write_status = EFI_SUCCESS;
};

struct PciWrite {
  EFI_HANDLE handle;
  uint32_t width;
  uint32_t offset;
  UINTN count;
  uint16_t value;
};

class FakePci {
 public:
  explicit FakePci(FakeFirmware &fw);
  ~FakePci();
  FakePci(const FakePci &) = delete;
  FakePci &operator=(const FakePci &) = delete;

  // A new handle carrying EFI_PCI_IO_PROTOCOL for this function (NULL interface when
  // null_interface: a broken driver).
  EFI_HANDLE add(const FakePciFunction &function, bool null_interface = false);
  FakePciFunction &function(EFI_HANDLE handle);
  // Every DisconnectController call's controller handle, in order (also for foreign handles).
  const std::vector<EFI_HANDLE> &disconnected() const { return disconnected_; }
  // DisconnectController calls that named a driver or child (the stub must never).
  int narrowed_disconnects() const { return narrowed_; }
  // Every write that reached a function (failed ones included).
  const std::vector<PciWrite> &writes() const { return writes_; }

 private:
  struct Device {
    EFI_PCI_IO_PROTOCOL protocol;  // first, so This leads back to the device
    FakePci *owner;
    EFI_HANDLE handle;
    FakePciFunction state;
  };
  static Device &from(EFI_PCI_IO_PROTOCOL *This);
  static EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL *This, UINTN *segment, UINTN *bus,
                                 UINTN *device, UINTN *function);
  static EFI_STATUS read(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                         uint32_t offset, UINTN count, void *buffer);
  static EFI_STATUS write(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                          uint32_t offset, UINTN count, void *buffer);
  static EFI_STATUS disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);

  FakeFirmware &fw_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<EFI_HANDLE> disconnected_;
  int narrowed_ = 0;
  std::vector<PciWrite> writes_;
};

}  // namespace fakefw
