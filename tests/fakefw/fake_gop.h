// Graphics output handles for the fake firmware: a list of modes with their information
// records and framebuffers, the current mode, QueryMode answers in caller-freed pool and
// SetMode; optionally the console-out device GUID on the same handle.
//
// Services go through FakeFirmware::enter as "GOP.QueryMode" and "GOP.SetMode" (an injected
// failure allocates nothing and changes nothing).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

struct FakeGopMode {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  uint64_t framebuffer = 0x80000000;
  // What QueryMode answers for this mode; with answer_on_failure a failed query still hands
  // out an information record (which the caller must free all the same).
  EFI_STATUS query_status = EFI_SUCCESS;
  bool answer_on_failure = false;
  // A broken driver: once this mode is current, the mode record has no information.
  bool loses_info = false;
};

// A mode of w x h in `format`; pixels per scan line default to the width.
FakeGopMode gop_mode(uint32_t width, uint32_t height, int32_t format, uint32_t ppsl = 0,
                     EFI_PIXEL_BITMASK masks = {});

class FakeGop {
 public:
  FakeGop(FakeFirmware &fw, std::vector<FakeGopMode> modes, uint32_t current,
          bool console_out = false);
  FakeGop(const FakeGop &) = delete;
  FakeGop &operator=(const FakeGop &) = delete;

  EFI_HANDLE handle() const { return handle_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol() { return &shell_.protocol; }
  uint32_t current_mode() const { return mode_.Mode; }
  // Every mode number QueryMode was asked about, and every SetMode, in order.
  const std::vector<uint32_t> &queried() const { return queried_; }
  const std::vector<uint32_t> &set_modes() const { return set_modes_; }
  // Lets the current mode record lose its information (a broken driver).
  void drop_current_info() { mode_.Info = nullptr; }

 private:
  struct Shell {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first, so This leads back to the object
    FakeGop *self;
  };
  static FakeGop &from(EFI_GRAPHICS_OUTPUT_PROTOCOL *This);
  static EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t mode, UINTN *size,
                               EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  static EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t mode);
  void select(uint32_t mode);

  FakeFirmware &fw_;
  Shell shell_;
  EFI_HANDLE handle_;
  std::vector<FakeGopMode> modes_;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info_{};
  uint8_t console_token_ = 0;
  std::vector<uint32_t> queried_;
  std::vector<uint32_t> set_modes_;
};

}  // namespace fakefw
