// A LoadFile2 provider for the fake firmware: EFI_LOAD_FILE2_PROTOCOL on a handle of its own
// that carries the initrd vendor media device path, serving one blob of bytes.
//
// LoadFile goes through FakeFirmware::enter as "LoadFile2.LoadFile". Without a buffer, or with
// one smaller than the data, it answers EFI_BUFFER_TOO_SMALL with the data's size (the probe);
// otherwise it copies the data and reports its length. Either answer can be overridden.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

class FakeLoadFile2 {
 public:
  // path: the device path on the handle; empty means the initrd media path.
  FakeLoadFile2(FakeFirmware &fw, std::vector<uint8_t> data, std::vector<uint8_t> path = {});
  FakeLoadFile2(const FakeLoadFile2 &) = delete;
  FakeLoadFile2 &operator=(const FakeLoadFile2 &) = delete;

  // The size probe answers this instead (writing no size unless it is EFI_BUFFER_TOO_SMALL).
  void set_probe_status(EFI_STATUS status) { probe_status_ = status; }
  // The load answers this status; a failed load copies nothing.
  void set_load_status(EFI_STATUS status) { load_status_ = status; }
  // The length a successful load reports (default: the data's size).
  void set_loaded_length(uint64_t length) { loaded_length_ = length, length_set_ = true; }

  struct Call {
    const void *path;
    BOOLEAN boot_policy;
    uint64_t size_in;
    void *buffer;
  };
  const std::vector<Call> &calls() const { return calls_; }
  EFI_HANDLE handle() const { return handle_; }
  const std::vector<uint8_t> &device_path() const { return path_; }

 private:
  struct Shell {
    EFI_LOAD_FILE2_PROTOCOL protocol;  // first, so This leads back to the object
    FakeLoadFile2 *self;
  };
  static EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *path,
                              BOOLEAN boot_policy, UINTN *size, void *buffer);

  FakeFirmware &fw_;
  Shell shell_;
  EFI_HANDLE handle_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> path_;
  EFI_STATUS probe_status_ = EFI_BUFFER_TOO_SMALL;
  EFI_STATUS load_status_ = EFI_SUCCESS;
  uint64_t loaded_length_ = 0;
  bool length_set_ = false;
  std::vector<Call> calls_;
};

}  // namespace fakefw
