// Stopping PCI bus mastering before the exit.
#pragma once

#include "firmware/efi.h"

namespace zimg {

EFI_STATUS pci_quiesce_for_exit();

}  // namespace zimg
