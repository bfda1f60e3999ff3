// The "list" graphics request: every mode of the chosen output on the console, then a pause
// bounded by a firmware timer so the user can read it before the boot goes on.
#include "tables/gfx_list.h"

#include "firmware/console.h"
#include "firmware/firmware.h"
#include "tables/display.h"

namespace zimg {

namespace {

constexpr uint64_t KEY_WAIT_MICROSECONDS = 10000000;
constexpr uint64_t TIMER_UNITS_PER_MICROSECOND = 10;  // the firmware counts 100 ns units

const char *gfx_format_name(int32_t format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
  }
}

// The key event comes first, so a key that is already waiting wins over an expired timer.
EFI_STATUS conin_wait_with_timer(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *conin, EFI_EVENT timer,
                                 EFI_INPUT_KEY *key) {
  EFI_EVENT events[2] = {conin->WaitForKey, timer};
  UINTN index = 0;
  EFI_STATUS status = boot_services()->WaitForEvent(2, events, &index);
  if (status != EFI_SUCCESS) return status;
  if (index == 0) return conin->ReadKeyStroke(conin, key);
  return EFI_TIMEOUT;
}

}  // namespace

void gfx_list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  uint32_t max_mode = gop->Mode->MaxMode;
  uint32_t current = gop->Mode->Mode;
  log_emit("Available graphics modes are 0-%u\n", max_mode - 1);
  conout_write_utf8("  * = current mode\n  - = unusable mode\n");
  gfx_scan_modes(gop, gfx_mode_print_line, current);
  conout_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key = {};
  EFI_STATUS status = conin_wait_key(KEY_WAIT_MICROSECONDS, &key);
  if (status == EFI_SUCCESS || status == EFI_TIMEOUT) return;
  // Without a working key wait the user still gets the same time to read the list.
  log_emit(SEVERITY_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
  boot_services()->Stall(KEY_WAIT_MICROSECONDS);
}

bool gfx_mode_print_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                         uint64_t context) {
  int32_t format = static_cast<int32_t>(info->PixelFormat);
  unsigned depth = format == PixelBitMask ? gfx_mode_depth(info) : 0;
  log_emit("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode,
           mode == static_cast<uint32_t>(context) ? '*' : ' ', gfx_mode_usable(info) ? ' ' : '-',
           info->HorizontalResolution, info->VerticalResolution, gfx_format_name(format), depth);
  return false;
}

EFI_STATUS conin_wait_key(uint64_t microseconds, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *conin = firmware_system_table->ConIn;
  if (conin == nullptr) return EFI_UNSUPPORTED;
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  status = boot_services()->SetTimer(timer, TimerRelative,
                                     microseconds * TIMER_UNITS_PER_MICROSECOND);
  if (status == EFI_SUCCESS) status = conin_wait_with_timer(conin, timer, key);
  boot_services()->CloseEvent(timer);
  return status;
}

}  // namespace zimg
