// Making freshly decompressed code fetchable: clean the data cache over the code region unless
// the processor keeps instruction fetch coherent with it, then invalidate the instruction cache;
// and, where the firmware lets us, map the code read-only/executable and the data non-executable.
#include "boot/kernel_prepare.h"

#include "boot/cpu.h"
#include "boot/payload.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/pages.h"

namespace zimg {

namespace {

constexpr uint64_t CTR_IDC = 1ull << 28;

uint64_t bits(uint64_t value, unsigned low, unsigned width) {
  return (value >> low) & ((1ull << width) - 1);
}

// IDC = 0 may still be treated as 1 when no cache level needs cleaning for coherence.
bool kernel_needs_dcache_clean(uint64_t ctr) {
  if (ctr & CTR_IDC) return false;
  uint64_t clidr = cpu_read_clidr_el1();
  uint64_t louis = bits(clidr, 21, 3), loc = bits(clidr, 24, 3), louu = bits(clidr, 27, 3);
  if (loc == 0) return false;
  if (louis == 0 && louu == 0) return false;
  return true;
}

uint64_t page_round_up(uint64_t bytes) {
  return (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
}

void kernel_clean_code(uint64_t ctr, uint64_t base, uint64_t code_size) {
  uint64_t line = 4ull << bits(ctr, 16, 4);
  for (uint64_t offset = 0; offset < code_size; offset += line) cpu_dc_civac(base + offset);
}

}  // namespace

void kernel_prepare_code(uint64_t base, uint64_t size) {
  uint64_t code_size = kernel_code_size();
  // The image build guarantees this; a damaged image must still not make us walk, or remap,
  // memory beyond the kernel's pages.
  if (code_size > size) code_size = size;
  uint64_t ctr = cpu_read_ctr_el0();
  if (kernel_needs_dcache_clean(ctr)) kernel_clean_code(ctr, base, code_size);
  cpu_dsb_ish();
  cpu_ic_ialluis();
  cpu_dsb_ish();
  cpu_isb();
  kernel_set_memory_attrs(base, size, code_size);
}

void kernel_set_memory_attrs(uint64_t base, uint64_t size, uint64_t code_size) {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol = nullptr;
  // A firmware that answers success without an interface has no usable protocol either.
  if (efi_error(efi_locate(&protocol)) || !protocol) return;

  // Firmware changes attributes only for whole pages (EDK2 refuses any other length). The
  // image's last page is ours: the placement allocates whole 64 KiB units. A code size cut to
  // the image's size belongs to a damaged image that is all code, up to its last page.
  size = page_round_up(size);
  code_size = page_round_up(code_size);
  uint64_t attributes = 0;
  EFI_STATUS status = protocol->GetMemoryAttributes(protocol, base, size, &attributes);
  if (efi_error(status)) {
    log_emit(SEVERITY_WARNING
             "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
             status);
    return;
  }
  if (efi_error(protocol->SetMemoryAttributes(protocol, base, code_size, EFI_MEMORY_RO))) {
    log_emit(SEVERITY_WARNING "WARNING: Failed to remap code region read-only\n");
    return;
  }
  if (attributes & EFI_MEMORY_XP) {
    if (efi_error(protocol->ClearMemoryAttributes(protocol, base, code_size, EFI_MEMORY_XP)))
      log_emit(SEVERITY_WARNING "WARNING: Failed to remap code region executable\n");
  } else if (code_size < size &&  // an image that is all code has no data region to protect
             efi_error(protocol->SetMemoryAttributes(protocol, base + code_size, size - code_size,
                                                     EFI_MEMORY_XP))) {
    log_emit(SEVERITY_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}

}  // namespace zimg
