// The display-information table and the graphics output set-up.
#pragma once

#include "firmware/efi.h"

namespace zimg {

constexpr uint8_t DISPLAY_KIND_GOP = 0x70;
constexpr uint32_t DISPLAY_FLAG_HIGH_BASE = 0x2;

// 64 bytes, fields back to back (display_flags and framebuffer_base_high are unaligned).
struct __attribute__((packed)) DisplayInfoTable {
  uint8_t reserved0[15];
  uint8_t display_kind;
  uint16_t reserved1;
  uint16_t screen_width;
  uint16_t screen_height;
  uint16_t bits_per_pixel;
  uint32_t framebuffer_base_low;
  uint32_t framebuffer_bytes;
  uint32_t reserved2;
  uint16_t bytes_per_line;
  uint8_t red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, pad_bits, pad_shift;
  uint32_t reserved3;
  uint16_t fixed_one;
  uint16_t reserved4;
  uint32_t display_flags;
  uint32_t framebuffer_base_high;
  uint16_t reserved5;
};
static_assert(sizeof(DisplayInfoTable) == 64);

using GfxModePredicate = bool (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info,
                                  uint32_t mode, uint64_t context);

struct GfxLargestMode {
  uint32_t best_mode;
  uint32_t best_area;
  uint8_t best_depth;
};

// A mode can be described to the kernel when its PixelFormat, taken as signed, is at most
// PixelBitMask; PixelBltOnly and beyond have no framebuffer to describe.
bool gfx_mode_usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info);
// 32 for the byte-per-channel formats; for PixelBitMask the span of the four masks OR-ed
// together (0 when all are 0).
uint8_t gfx_mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info);

DisplayInfoTable *display_info_create();
DisplayInfoTable *display_info_install();
void display_info_remove(DisplayInfoTable *table);
EFI_STATUS gfx_configure_output(DisplayInfoTable *table);
uint32_t gfx_scan_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, GfxModePredicate predicate,
                        uint64_t context);
bool gfx_mode_matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                                 uint64_t context);
bool gfx_mode_track_largest(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode,
                            uint64_t context);

}  // namespace zimg
