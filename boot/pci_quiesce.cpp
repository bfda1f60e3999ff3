// Stopping PCI bus mastering before the exit: devices that keep doing DMA while the kernel
// takes over the memory map can scribble over it. Drivers of devices beyond the root bus are
// stopped (the console's VGA device excepted), then every bridge stops forwarding DMA.
#include "boot/pci_quiesce.h"

#include "firmware/console.h"
#include "firmware/firmware.h"

namespace zimg {

namespace {

constexpr uint32_t PCI_CLASS_WORD_OFFSET = 0x0a;
constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
constexpr uint16_t PCI_CLASS_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE = 0x0604;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;

EFI_STATUS pci_read_word(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *out) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, out);
}

// First pass: a device off the root bus loses its drivers unless it may be the console.
void pci_disconnect_one(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = nullptr;
  if (efi_handle_protocol(handle, &pci) != EFI_SUCCESS || pci == nullptr) return;
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) return;
  if (bus == 0) return;
  uint16_t class_word = 0;
  if (pci_read_word(pci, PCI_CLASS_WORD_OFFSET, &class_word) != EFI_SUCCESS) return;
  if (class_word == PCI_CLASS_VGA) return;
  boot_services()->DisconnectController(handle, nullptr, nullptr);
}

// Second pass: a bridge with bus mastering on gets it cleared, every other bit kept.
void pci_clear_bridge_master(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = nullptr;
  if (efi_handle_protocol(handle, &pci) != EFI_SUCCESS || pci == nullptr) return;
  uint16_t class_word = 0;
  if (pci_read_word(pci, PCI_CLASS_WORD_OFFSET, &class_word) != EFI_SUCCESS) return;
  if (class_word != PCI_CLASS_BRIDGE) return;
  uint16_t command = 0;
  if (pci_read_word(pci, PCI_COMMAND_OFFSET, &command) != EFI_SUCCESS) return;
  if ((command & PCI_COMMAND_BUS_MASTER) == 0) return;
  command = static_cast<uint16_t>(command & ~PCI_COMMAND_BUS_MASTER);
  if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS)
    log_emit(SEVERITY_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

// Nothing here may stop the exit: the answer only tells whether the handle search worked.
EFI_STATUS pci_quiesce_for_exit() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = boot_services()->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID,
                                                          nullptr, &count, &handles);
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_ERROR "ERROR: Failed to locate PCI I/O handles\n");
    if (handles != nullptr) boot_services()->FreePool(handles);
    return status;
  }
  for (UINTN i = 0; i < count; ++i) pci_disconnect_one(handles[i]);
  for (UINTN i = 0; i < count; ++i) pci_clear_bridge_master(handles[i]);
  boot_services()->FreePool(handles);
  return EFI_SUCCESS;
}

}  // namespace zimg
