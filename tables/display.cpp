// The display-information table: which graphics output the kernel gets, in which mode, and
// how its framebuffer is laid out. Graphics trouble never stops the boot; at worst the kernel
// finds no display table.
#include "tables/display.h"

#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/table_withdraw.h"
#include "tables/gfx_list.h"
#include "tables/gfx_request.h"

namespace zimg {

namespace {

constexpr uint64_t DISPLAY_INFO_SIZE = sizeof(DisplayInfoTable);
constexpr uint32_t DISPLAY_FLAG_FILLED = 0x1;

struct Channel {
  uint8_t bits, shift;
};

// Width and position of the run from the lowest to the highest set bit; 0/0 for no bits.
Channel mask_channel(uint32_t mask) {
  // The bit-counting builtins below are undefined for 0.
  if (mask == 0) return {0, 0};
  int low = __builtin_ctz(mask);
  int high = 31 - __builtin_clz(mask);
  // For 0x00ff0000, low is 16 and high is 23, which gives 8 bits at shift 16. Clear bits inside
  // the run count towards the width.
  return {static_cast<uint8_t>(high - low + 1), static_cast<uint8_t>(low)};
}

void set_channels(DisplayInfoTable *t, Channel red, Channel green, Channel blue, Channel pad) {
  t->red_bits = red.bits;
  t->red_shift = red.shift;
  t->green_bits = green.bits;
  t->green_shift = green.shift;
  t->blue_bits = blue.bits;
  t->blue_shift = blue.shift;
  t->pad_bits = pad.bits;
  t->pad_shift = pad.shift;
}

// Channels, depth and line length by the pixel format; any format but RGB and bit masks is
// described as BGR.
void fill_pixels(DisplayInfoTable *t, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  uint32_t ppsl = info->PixelsPerScanLine;
  int32_t format = static_cast<int32_t>(info->PixelFormat);
  if (format == PixelBitMask) {
    const EFI_PIXEL_BITMASK &m = info->PixelInformation;
    set_channels(t, mask_channel(m.RedMask), mask_channel(m.GreenMask), mask_channel(m.BlueMask),
                 mask_channel(m.ReservedMask));
    // The depth is the sum of the four widths just stored: masks of 5, 6 and 5 bits with no
    // reserved bits give 16.
    t->bits_per_pixel =
        static_cast<uint16_t>(t->red_bits + t->green_bits + t->blue_bits + t->pad_bits);
    // Bits per line become bytes: 1024 pixels at 16 bits are 16384 bits, or 2048 bytes.
    t->bytes_per_line = static_cast<uint16_t>((ppsl * t->bits_per_pixel) >> 3);
    return;
  }
  // Shifts count from the low bit of a little-endian 32-bit pixel, so the colour in the first byte
  // has shift 0.
  if (format == PixelRedGreenBlueReserved8BitPerColor)
    set_channels(t, {8, 0}, {8, 8}, {8, 16}, {8, 24});
  else
    set_channels(t, {8, 16}, {8, 8}, {8, 0}, {8, 24});
  t->bits_per_pixel = 32;
  // The scan line can be longer than the visible width: 1920 visible pixels in a line of 2048 take
  // 8192 bytes.
  t->bytes_per_line = static_cast<uint16_t>(ppsl * 4);
}

// Writes the listed fields only; everything else keeps the zero of its creation.
void display_info_fill(DisplayInfoTable *t, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
  uint64_t base = mode->FrameBufferBase;
  t->display_kind = DISPLAY_KIND_GOP;
  t->screen_width = static_cast<uint16_t>(info->HorizontalResolution);
  t->screen_height = static_cast<uint16_t>(info->VerticalResolution);
  fill_pixels(t, info);
  // The base is split over two fields: 0x840000000 gives 0x40000000 here and 8 in the high half,
  // and the non-zero high half also sets DISPLAY_FLAG_HIGH_BASE.
  t->framebuffer_base_low = static_cast<uint32_t>(base);
  // Needs the height and the line length already stored, so it follows fill_pixels. With 1080
  // lines of 7680 bytes it is 8294400.
  t->framebuffer_bytes = static_cast<uint32_t>(t->screen_height) * t->bytes_per_line;
  t->fixed_one = 1;
  uint32_t flags = t->display_flags | DISPLAY_FLAG_FILLED;
  if ((base >> 32) != 0) flags |= DISPLAY_FLAG_HIGH_BASE;
  t->display_flags = flags;
  t->framebuffer_base_high = static_cast<uint32_t>(base >> 32);
}

// An interface whose mode record is missing cannot be described, so it counts as unusable.
bool gop_current_usable(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  // The order matters: each pointer is checked before the next test reads through it.
  return gop != nullptr && gop->Mode != nullptr && gop->Mode->Info != nullptr &&
         gfx_mode_usable(gop->Mode->Info);
}

// Takes the first usable output that is also a console-out device, else the first usable one.
EFI_GRAPHICS_OUTPUT_PROTOCOL *gfx_choose_output(const EFI_HANDLE *handles, UINTN count) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    if (efi_handle_protocol(handles[i], &gop) != EFI_SUCCESS || !gop_current_usable(gop)) continue;
    // Only the status of the lookup counts; the returned interface is not used.
    void *console = nullptr;
    if (boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console) ==
        EFI_SUCCESS)
      return gop;
    // Kept as the fallback while the search goes on for an output that is also a console.
    if (first == nullptr) first = gop;
  }
  return first;
}

// Returns the requested mode number only if the firmware can describe it and it has a framebuffer
// format; every other outcome logs an error and keeps the current mode.
uint32_t gfx_choose_numbered_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  uint32_t wanted = gfx_request.mode_or_width;
  if (wanted == current) return current;
  // MaxMode is a count, so with 5 modes the valid numbers are 0 to 4.
  if (wanted >= gop->Mode->MaxMode) {
    log_emit(SEVERITY_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  UINTN size = 0;
  EFI_STATUS status = gop->QueryMode(gop, wanted, &size, &info);
  uint32_t chosen = current;
  if (status != EFI_SUCCESS || info == nullptr)
    log_emit(SEVERITY_ERROR "ERROR: Couldn't get mode information\n");
  else if (static_cast<int32_t>(info->PixelFormat) >= PixelBltOnly)
    log_emit(SEVERITY_ERROR "ERROR: Invalid PixelFormat\n");
  else
    chosen = wanted;
  // QueryMode allocates the record and leaves it to the caller to free, which must wait until the
  // format has been read.
  if (info != nullptr) boot_services()->FreePool(info);
  return chosen;
}

uint32_t gfx_choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  uint32_t current = gop->Mode->Mode;
  switch (gfx_request.request_kind) {
    case GFX_REQUEST_MODE:
      return gfx_choose_numbered_mode(gop, current);
    case GFX_REQUEST_RESOLUTION:
      // A current mode that already fits wins over a lower-numbered match, which avoids a needless
      // mode switch.
      if (gfx_mode_matches_resolution(gop->Mode->Info, current, 0)) return current;
      // The current mode travels as the context because gfx_scan_modes returns the context when
      // nothing matches.
      return gfx_scan_modes(gop, gfx_mode_matches_resolution, current);
    case GFX_REQUEST_AUTO: {
      GfxLargestMode largest = {};
      // The predicate never stops the scan, so the answer is left in largest and the return value
      // means nothing here.
      gfx_scan_modes(gop, gfx_mode_track_largest, reinterpret_cast<uintptr_t>(&largest));
      return largest.best_mode;
    }
    case GFX_REQUEST_LIST:
      gfx_list_modes(gop);
      return current;
    default:
      return current;
  }
}

void gfx_apply_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  uint32_t chosen = gfx_choose_mode(gop);
  // Setting a mode clears the screen, so the current one is not set again.
  if (chosen == gop->Mode->Mode) return;
  if (gop->SetMode(gop, chosen) != EFI_SUCCESS)
    log_emit(SEVERITY_ERROR "ERROR: Failed to set requested mode\n");
}

}  // namespace

bool gfx_mode_usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  return static_cast<int32_t>(info->PixelFormat) <= PixelBitMask;
}

uint8_t gfx_mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  if (static_cast<int32_t>(info->PixelFormat) != PixelBitMask) return 32;
  const EFI_PIXEL_BITMASK &m = info->PixelInformation;
  // OR-ing first measures the whole pixel: 0xf800, 0x07e0 and 0x001f combine to 0xffff, a depth of
  // 16.
  return mask_channel(m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask).bits;
}

DisplayInfoTable *display_info_create() { return display_info_install(); }

DisplayInfoTable *display_info_install() {
  DisplayInfoTable *table = nullptr;
  // ACPI reclaim memory outlives boot services, so the kernel can still read the table.
  if (boot_services()->AllocatePool(EfiACPIReclaimMemory, DISPLAY_INFO_SIZE,
                                    reinterpret_cast<void **>(&table)) != EFI_SUCCESS)
    return nullptr;
  // Pool memory arrives with arbitrary contents, and display_info_fill relies on zeros in the
  // reserved fields and in display_flags, which it ORs into.
  memset(table, 0, DISPLAY_INFO_SIZE);
  if (boot_services()->InstallConfigurationTable(&TARPO_EFI_DISPLAY_INFO_TABLE_GUID, table) !=
      EFI_SUCCESS) {
    // Nothing was published, so no one else refers to the record and it can be freed.
    boot_services()->FreePool(table);
    return nullptr;
  }
  return table;
}

void display_info_remove(DisplayInfoTable *table) {
  if (table == nullptr) return;
  config_table_withdraw(&TARPO_EFI_DISPLAY_INFO_TABLE_GUID, table);
}

EFI_STATUS gfx_configure_output(DisplayInfoTable *table) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = boot_services()->LocateHandleBuffer(
      ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
  if (status == EFI_SUCCESS) {
    gop = gfx_choose_output(handles, count);
    if (gop == nullptr) status = EFI_NOT_FOUND;
  }
  if (gop != nullptr) {
    gfx_apply_mode(gop);
    // The mode step may have changed the mode (or failed to): describe what is current now.
    // A mode left without information has nothing to describe, and an all-zero table would
    // tell the kernel of a display that is not there.
    if (gop->Mode->Info == nullptr)
      status = EFI_NOT_FOUND;
    else if (table != nullptr)
      display_info_fill(table, gop->Mode);
  }
  if (handles != nullptr) boot_services()->FreePool(handles);
  return status;
}

uint32_t gfx_scan_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, GfxModePredicate predicate,
                        uint64_t context) {
  uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    UINTN size = 0;
    EFI_STATUS status = gop->QueryMode(gop, mode, &size, &info);
    // The predicate sees only records that were really delivered; a mode whose query fails is
    // skipped and the scan continues.
    bool stop = status == EFI_SUCCESS && info != nullptr && predicate(info, mode, context);
    // Freed before the return below, so a predicate must copy what it wants to keep.
    if (info != nullptr) boot_services()->FreePool(info);
    if (stop) return mode;
  }
  // No mode was accepted: the low 32 bits of the context serve as the default result.
  return static_cast<uint32_t>(context);
}

// A negative request_format accepts any usable format and a request_depth of 0 any depth; width
// and height must match exactly. Mode number and context are ignored, as the scan passes them to
// every predicate.
bool gfx_mode_matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t,
                                 uint64_t) {
  const GfxRequest &r = gfx_request;
  return gfx_mode_usable(info) && info->HorizontalResolution == r.mode_or_width &&
         info->VerticalResolution == r.request_height &&
         (r.request_format < 0 || r.request_format == static_cast<int32_t>(info->PixelFormat)) &&
         (r.request_depth == 0 || r.request_depth == gfx_mode_depth(info));
}

bool gfx_mode_track_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                            uint64_t context) {
  if (!gfx_mode_usable(info)) return false;
  auto *best = reinterpret_cast<GfxLargestMode *>(static_cast<uintptr_t>(context));
  uint32_t area = info->HorizontalResolution * info->VerticalResolution;
  uint8_t depth = gfx_mode_depth(info);
  // Depth only breaks ties in area, and a full tie keeps the earlier mode. For example, 1920 by
  // 1080 (2073600) replaces 1280 by 1024 (1310720) whatever their depths.
  if (area > best->best_area || (area == best->best_area && depth > best->best_depth))
    *best = {mode, area, depth};
  // Returning false even after an improvement makes the scan visit all modes.
  return false;
}

}  // namespace zimg
