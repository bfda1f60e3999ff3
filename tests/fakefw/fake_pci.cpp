/*
 * Gives a test PCI functions whose location, class word and command register it sets and can
 * change while the stub runs. Each added function becomes a heap-allocated device whose protocol
 * is installed on a new handle; the static callbacks cast This back to that device and work on its
 * state. Each callback first passes through the current firmware, so an injected fault returns
 * before any state is touched. DisconnectController gets no This pointer, so it reports to the
 * instance built last.
 */
#include "tests/fakefw/fake_pci.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fakefw {

namespace {
FakePci *active_pci = nullptr;  // the instance DisconnectController reports to
constexpr uint32_t CLASS_WORD = 0x0a;
constexpr uint32_t COMMAND = 0x04;
}  // namespace

FakePci::FakePci(FakeFirmware &fw) : fw_(fw) {
  // A later instance takes over both this pointer and the boot services entry.
  active_pci = this;
  fw_.boot_services()->DisconnectController = &disconnect;
}

FakePci::~FakePci() {
  // Destroying an older instance must not cut off a newer one. The boot services entry stays in
  // place and answers EFI_UNSUPPORTED once no instance is active.
  if (active_pci == this) active_pci = nullptr;
}

EFI_HANDLE FakePci::add(const FakePciFunction &function, bool null_interface) {
  // The firmware holds a pointer into the device, so the device needs an address that stays put
  // while devices_ grows.
  auto device = std::make_unique<Device>();
  device->protocol = {};
  device->protocol.Pci = {&read, &write};
  device->protocol.GetLocation = &get_location;
  device->owner = this;
  device->handle = fw_.add_handle();
  device->state = function;
  // Even with a null interface the device is kept, so function() still finds its state by handle.
  fw_.install_protocol(device->handle, EFI_PCI_IO_PROTOCOL_GUID,
                       null_interface ? nullptr : &device->protocol);
  devices_.push_back(std::move(device));
  return devices_.back()->handle;
}

// The reference is to the live state: changing a field affects the next protocol call. An unknown
// handle is a mistake in the test and aborts.
FakePciFunction &FakePci::function(EFI_HANDLE handle) {
  for (auto &d : devices_)
    if (d->handle == handle) return d->state;
  std::fprintf(stderr, "fake_pci: no such PCI handle\n");
  std::abort();
}

FakePci::Device &FakePci::from(EFI_PCI_IO_PROTOCOL *This) {
  return *reinterpret_cast<Device *>(This);
}

EFI_STATUS FakePci::get_location(EFI_PCI_IO_PROTOCOL *This, UINTN *segment, UINTN *bus,
                                 UINTN *device, UINTN *function) {
  if (EFI_STATUS st = FakeFirmware::current().enter("PciIo.GetLocation")) return st;
  Device &d = from(This);
  // The function's own refusal comes before the pointer check and leaves the outputs untouched.
  if (d.state.location_status != EFI_SUCCESS) return d.state.location_status;
  if (!segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
  *segment = d.state.segment;
  *bus = d.state.bus;
  *device = d.state.device;
  *function = d.state.function;
  return EFI_SUCCESS;
}

EFI_STATUS FakePci::read(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                         uint32_t offset, UINTN count, void *buffer) {
  if (EFI_STATUS st = FakeFirmware::current().enter("PciIo.Pci.Read")) return st;
  Device &d = from(This);
  // Just a single 16-bit access is modelled; a 32-bit read or a count of 2 is refused.
  if (width != EfiPciIoWidthUint16 || count != 1 || !buffer) return EFI_INVALID_PARAMETER;
  uint16_t value;
  if (offset == CLASS_WORD) {
    if (d.state.class_read_status != EFI_SUCCESS) return d.state.class_read_status;
    value = d.state.class_word;
  } else if (offset == COMMAND) {
    if (d.state.command_read_status != EFI_SUCCESS) return d.state.command_read_status;
    value = d.state.command;
  } else {
    return EFI_UNSUPPORTED;
  }
  std::memcpy(buffer, &value, sizeof value);
  return EFI_SUCCESS;
}

EFI_STATUS FakePci::write(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH width,
                          uint32_t offset, UINTN count, void *buffer) {
  if (EFI_STATUS st = FakeFirmware::current().enter("PciIo.Pci.Write")) return st;
  Device &d = from(This);
  uint16_t value = 0;
  if (buffer) std::memcpy(&value, buffer, sizeof value);
  // Recorded before the checks below, so refused and malformed writes show up too; a null buffer
  // is recorded as value 0. A fault injected by name has already returned and leaves no entry
  // here.
  d.owner->writes_.push_back({d.handle, width, offset, count, value});
  if (d.state.write_status != EFI_SUCCESS) return d.state.write_status;
  if (width != EfiPciIoWidthUint16 || count != 1 || !buffer) return EFI_INVALID_PARAMETER;
  if (offset != COMMAND) return EFI_UNSUPPORTED;
  // Later reads of offset 0x04 see this value.
  d.state.command = value;
  return EFI_SUCCESS;
}

EFI_STATUS FakePci::disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  if (EFI_STATUS st = FakeFirmware::current().enter("DisconnectController")) return st;
  if (!active_pci) return EFI_UNSUPPORTED;
  active_pci->disconnected_.push_back(controller);
  if (driver || child) ++active_pci->narrowed_;
  // Hooks run after the call is recorded, so they can inspect it; a failed call runs none.
  FakeFirmware::current().finish("DisconnectController");
  return EFI_SUCCESS;
}

}  // namespace fakefw
