#include "tests/fakefw/fake_gop.h"

#include <cstring>

namespace fakefw {

FakeGopMode gop_mode(uint32_t width, uint32_t height, int32_t format, uint32_t ppsl,
                     EFI_PIXEL_BITMASK masks) {
  FakeGopMode m;
  m.info.Version = 0;
  m.info.HorizontalResolution = width;
  m.info.VerticalResolution = height;
  m.info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format);
  m.info.PixelInformation = masks;
  m.info.PixelsPerScanLine = ppsl ? ppsl : width;
  return m;
}

FakeGop::FakeGop(FakeFirmware &fw, std::vector<FakeGopMode> modes, uint32_t current,
                 bool console_out)
    : fw_(fw), shell_{{&query_mode, &set_mode, nullptr, &mode_}, this}, modes_(std::move(modes)) {
  // shell_ already points to mode_, which is initialised after it; that works because just the
  // address was taken. modes_ must be filled before select reads it.
  mode_.MaxMode = static_cast<uint32_t>(modes_.size());
  mode_.SizeOfInfo = sizeof current_info_;
  select(current);
  handle_ = fw.add_handle();
  fw.install_protocol(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &shell_.protocol);
  if (console_out) fw.install_protocol(handle_, EFI_CONSOLE_OUT_DEVICE_GUID, &console_token_);
}

FakeGop &FakeGop::from(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  return *reinterpret_cast<Shell *>(This)->self;
}

void FakeGop::select(uint32_t mode) {
  mode_.Mode = mode;
  if (mode >= modes_.size()) {  // a current mode outside the list: an empty record
    current_info_ = {};
    mode_.Info = &current_info_;
    return;
  }
  const FakeGopMode &m = modes_[mode];
  current_info_ = m.info;
  mode_.Info = m.loses_info ? nullptr : &current_info_;
  mode_.FrameBufferBase = m.framebuffer;
  mode_.FrameBufferSize = uint64_t{m.info.PixelsPerScanLine} * m.info.VerticalResolution * 4;
}

EFI_STATUS FakeGop::query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t mode, UINTN *size,
                               EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  FakeGop &g = from(This);
  g.queried_.push_back(mode);
  if (EFI_STATUS st = g.fw_.enter("GOP.QueryMode")) return st;
  if (!size || !info || mode >= g.modes_.size()) return EFI_INVALID_PARAMETER;
  const FakeGopMode &m = g.modes_[mode];
  if (m.query_status == EFI_SUCCESS || m.answer_on_failure) {
    auto *answer = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
        g.fw_.allocate_pool_for_caller(EfiBootServicesData, sizeof m.info));
    std::memcpy(answer, &m.info, sizeof m.info);
    *info = answer;
    *size = sizeof m.info;
  }
  // Runs for a configured query_status failure as well, but not for bad arguments.
  g.fw_.finish("GOP.QueryMode");
  return m.query_status;
}

EFI_STATUS FakeGop::set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t mode) {
  FakeGop &g = from(This);
  g.set_modes_.push_back(mode);
  if (EFI_STATUS st = g.fw_.enter("GOP.SetMode")) return st;
  if (mode >= g.modes_.size()) return EFI_UNSUPPORTED;
  g.select(mode);
  g.fw_.finish("GOP.SetMode");
  return EFI_SUCCESS;
}

}  // namespace fakefw
