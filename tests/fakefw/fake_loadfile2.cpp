/*
 * Serves one blob through LoadFile2, logging each call before an injected failure or argument
 * check can end it. A call without a large enough buffer takes the probe branch, and other calls
 * take the load branch, each with its own configurable status.
 */
#include "tests/fakefw/fake_loadfile2.h"

#include <cstring>

#include "tests/fakefw/fake_fs.h"

namespace fakefw {

FakeLoadFile2::FakeLoadFile2(FakeFirmware &fw, std::vector<uint8_t> data, std::vector<uint8_t> path)
    : fw_(fw), shell_{{&load_file}, this}, data_(std::move(data)), path_(std::move(path)) {
  if (path_.empty()) path_ = dp_join({dp_vendor_media(TARPO_EFI_INITRD_MEDIA_GUID), dp_end()});
  handle_ = fw.add_handle();
  fw.install_protocol(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID, &shell_.protocol);
  fw.install_device_path(handle_, path_);
}

EFI_STATUS FakeLoadFile2::load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *path,
                                    BOOLEAN boot_policy, UINTN *size, void *buffer) {
  FakeLoadFile2 &f = *reinterpret_cast<Shell *>(This)->self;
  f.calls_.push_back({path, boot_policy, size ? *size : 0, buffer});
  if (EFI_STATUS st = f.fw_.enter("LoadFile2.LoadFile")) return st;
  if (!size) return EFI_INVALID_PARAMETER;
  // Empty data with a non-null buffer goes on to the load, since no size is below 0.
  if (!buffer || *size < f.data_.size()) {
    if (f.probe_status_ == EFI_BUFFER_TOO_SMALL) *size = f.data_.size();
    f.fw_.finish("LoadFile2.LoadFile");
    return f.probe_status_;
  }
  // A failing load leaves the buffer and *size untouched and skips finish.
  if (f.load_status_ != EFI_SUCCESS) return f.load_status_;
  if (!f.data_.empty()) std::memcpy(buffer, f.data_.data(), f.data_.size());
  *size = f.length_set_ ? f.loaded_length_ : f.data_.size();
  f.fw_.finish("LoadFile2.LoadFile");
  return EFI_SUCCESS;
}

}  // namespace fakefw
