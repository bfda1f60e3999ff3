// Simple file systems with in-memory files for the fake firmware, and a device-path-from-text
// protocol that understands just enough text to name a volume and a file on it.
//
// Services go through FakeFirmware::enter, so they are counted and can be made to fail:
// "OpenVolume", "File.Open", "File.Close", "File.Read", "File.GetInfo" and
// "ConvertTextToDevicePath". Each also runs its after_call hooks once its work is done.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

// Device-path nodes, as bytes.
std::vector<uint8_t> dp_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &body);
std::vector<uint8_t> dp_vendor_media(const EFI_GUID &guid);  // Type 4, SubType 3
std::vector<uint8_t> dp_file_path(const std::u16string &text);  // Type 4, SubType 4, with NUL
std::vector<uint8_t> dp_end();                                  // 7f ff
std::vector<uint8_t> dp_join(const std::vector<std::vector<uint8_t>> &nodes);

struct FakeFileSpec {
  std::vector<uint8_t> data;
  // FileSize that GetInfo reports; by default data.size(). Larger than the data: reads at the
  // end of the data succeed with a count of 0, as at the end of any file.
  std::optional<uint64_t> reported_size;
  size_t chunk = 0;          // most bytes one Read delivers (0: all that are asked for)
  bool over_report = false;  // Read claims one byte more than it was asked for
};

class FakeVolume {
 public:
  // Installs EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on a new handle, with `device_path` on it when not
  // empty (so LocateDevicePath can find it).
  explicit FakeVolume(FakeFirmware &fw, const std::vector<uint8_t> &device_path = {});
  ~FakeVolume();
  FakeVolume(const FakeVolume &) = delete;
  FakeVolume &operator=(const FakeVolume &) = delete;

  // Paths are relative to the root, '\' between parts; leading '\' in Open are ignored.
  void add_file(const std::u16string &path, FakeFileSpec spec);
  void add_file(const std::u16string &path, std::vector<uint8_t> data);

  EFI_HANDLE handle() const { return handle_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol() { return &shell_.protocol; }
  size_t open_handles() const;  // roots and files not closed
  const std::vector<std::u16string> &opened() const { return opened_; }  // names given to Open
  const std::vector<uint64_t> &info_sizes() const { return info_sizes_; }  // GetInfo BufferSize
  size_t volume_opens() const { return volume_opens_; }      // successful OpenVolume calls
  // Handles closed, in order: a file by its path, the root as "\\".
  const std::vector<std::u16string> &closes() const { return closes_; }

 private:
  struct Shell {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first, so This leads back to the volume
    FakeVolume *self;
  };
  struct OpenFile {
    EFI_FILE_PROTOCOL protocol;  // first, so This leads back to the open file
    FakeVolume *volume;
    const std::u16string *path;  // nullptr: the root directory
    uint64_t position = 0;
    bool closed = false;
  };
  static EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root);
  static EFI_STATUS open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *name,
                         uint64_t mode, uint64_t attributes);
  static EFI_STATUS close(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS read(EFI_FILE_PROTOCOL *This, UINTN *size, void *buffer);
  static EFI_STATUS get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size,
                             void *buffer);
  static OpenFile *known(EFI_FILE_PROTOCOL *This);
  EFI_FILE_PROTOCOL *make_handle(const std::u16string *path);

  Shell shell_;
  EFI_HANDLE handle_;
  std::map<std::u16string, FakeFileSpec> files_;
  std::list<std::unique_ptr<OpenFile>> handles_;  // every root and file handed out
  std::vector<std::u16string> opened_;
  std::vector<uint64_t> info_sizes_;
  std::vector<std::u16string> closes_;
  size_t volume_opens_ = 0;
};

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on a handle of its own. Text forms: a sequence of
// "VenMedia(GUID)" nodes separated by '/', then, if any text is left, one file-path node with
// that text ("VenMedia(G)/dir/a.img", "VenMedia(G)", "a.img"); an unknown "Name(" or a
// malformed GUID answers NULL. As under UEFI, every answer is a new pool block (boot-services
// data) that belongs to the caller, so a path never freed shows as an outstanding allocation.
class FakeDevicePathText {
 public:
  explicit FakeDevicePathText(FakeFirmware &fw);
  ~FakeDevicePathText();
  FakeDevicePathText(const FakeDevicePathText &) = delete;
  FakeDevicePathText &operator=(const FakeDevicePathText &) = delete;

  // Every later conversion answers these bytes instead (for nodes the text cannot express).
  void answer_with(std::vector<uint8_t> path);
  const std::vector<std::u16string> &texts() const { return texts_; }  // texts converted
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *protocol() { return &protocol_; }

 private:
  static EFI_DEVICE_PATH_PROTOCOL *convert_path(const CHAR16 *text);
  static EFI_DEVICE_PATH_PROTOCOL *convert_node(const CHAR16 *text);
  static FakeDevicePathText *instance;  // the protocol's functions take no interface argument

  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol_;
  bool forced_ = false;
  std::vector<uint8_t> forced_answer_;
  std::vector<std::u16string> texts_;
};

}  // namespace fakefw
