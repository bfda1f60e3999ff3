#include "tests/fakefw/fake_fs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fakefw {

namespace {

// The length counts the 4-byte header too and is stored low byte first: a 16-byte GUID body gives
// 20, stored as 14 00. It has 16 bits, so a body must stay below 65532 bytes. A null body is fine
// when body_size is 0.
std::vector<uint8_t> node(uint8_t type, uint8_t subtype, const void *body, size_t body_size) {
  size_t length = 4 + body_size;
  std::vector<uint8_t> out = {type, subtype, static_cast<uint8_t>(length & 0xff),
                              static_cast<uint8_t>(length >> 8)};
  const auto *bytes = static_cast<const uint8_t *>(body);
  out.insert(out.end(), bytes, bytes + body_size);
  return out;
}

bool is_hex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" or nothing.
bool parse_guid(const std::u16string &text, EFI_GUID *out) {
  if (text.size() != 36) return false;
  std::string ascii;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != u'-' : !is_hex(text[i])) return false;
    ascii.push_back(static_cast<char>(text[i]));
  }
  *out = guid_of(ascii.c_str());
  return true;
}

constexpr std::u16string_view VENDOR_MEDIA = u"VenMedia(";

// The nodes of a text path as the fake understands it; false for text it cannot convert.
bool convert_text(const std::u16string &text, std::vector<uint8_t> *out) {
  // With G a 36-character GUID, "VenMedia(G)/dir/a.img" yields a vendor node in the first pass and
  // moves at to 47, past the slash; "dir/a.img" then has no parenthesis, ends the loop and becomes
  // the file node.
  std::vector<std::vector<uint8_t>> nodes;
  size_t at = 0;
  while (at < text.size()) {
    std::u16string_view rest = std::u16string_view(text).substr(at);
    // A slash ahead of the first parenthesis marks a file path, so "dir/a(1).img" is accepted,
    // while "a(1).img" reads as an unknown node name and fails.
    size_t open = rest.find(u'(');
    size_t slash = rest.find(u'/');
    if (open == std::u16string_view::npos || (slash != std::u16string_view::npos && slash < open))
      break;  // no node name in front: the rest is a file path
    if (rest.substr(0, VENDOR_MEDIA.size()) != VENDOR_MEDIA) return false;
    size_t close = rest.find(u')');
    if (close == std::u16string_view::npos) return false;
    EFI_GUID guid;
    if (!parse_guid(std::u16string(rest.substr(VENDOR_MEDIA.size(), close - VENDOR_MEDIA.size())),
                    &guid))
      return false;
    nodes.push_back(dp_vendor_media(guid));
    at += close + 1;
    if (at < text.size()) {
      if (text[at] != u'/') return false;
      ++at;
    }
  }
  if (at < text.size()) nodes.push_back(dp_file_path(text.substr(at)));
  *out = dp_join(nodes);
  return true;
}

}  // namespace

std::vector<uint8_t> dp_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &body) {
  return node(type, subtype, body.data(), body.size());
}

std::vector<uint8_t> dp_vendor_media(const EFI_GUID &guid) {
  return node(DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_VENDOR_MEDIA, &guid, sizeof guid);
}

std::vector<uint8_t> dp_file_path(const std::u16string &text) {
  // The terminator belongs to the node body: "a.img" takes 6 units, 12 bytes, and makes a 16-byte
  // node.
  std::u16string with_nul = text + u'\0';
  return node(DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_FILE_PATH, with_nul.data(),
              with_nul.size() * 2);
}

std::vector<uint8_t> dp_end() { return node(DEVICE_PATH_TYPE_END, DEVICE_PATH_SUBTYPE_END_ENTIRE, nullptr, 0); }

std::vector<uint8_t> dp_join(const std::vector<std::vector<uint8_t>> &nodes) {
  std::vector<uint8_t> out;
  for (const auto &n : nodes) out.insert(out.end(), n.begin(), n.end());
  std::vector<uint8_t> end = dp_end();
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// ---- volumes and files -----------------------------------------------------------------------

FakeVolume::FakeVolume(FakeFirmware &fw, const std::vector<uint8_t> &device_path)
    : shell_{{0x00010000, &open_volume}, this}, handle_(fw.add_handle()) {
  if (!device_path.empty()) fw.install_device_path(handle_, device_path);
  fw.install_protocol(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &shell_.protocol);
}

FakeVolume::~FakeVolume() = default;

size_t FakeVolume::open_handles() const {
  return std::count_if(handles_.begin(), handles_.end(), [](const auto &f) { return !f->closed; });
}

void FakeVolume::add_file(const std::u16string &path, FakeFileSpec spec) {
  // Adding a path again replaces the contents but keeps the map's key, so handles already open on
  // it stay valid and see the new data at their next read.
  files_[path] = std::move(spec);
}

void FakeVolume::add_file(const std::u16string &path, std::vector<uint8_t> data) {
  FakeFileSpec spec;
  spec.data = std::move(data);
  add_file(path, std::move(spec));
}

// path must be nullptr or the address of a key in files_: the handle keeps the pointer, which
// holds because map keys don't move and no entry is erased. The slots left null, such as Write and
// SetPosition, must not be called.
EFI_FILE_PROTOCOL *FakeVolume::make_handle(const std::u16string *path) {
  auto file = std::make_unique<OpenFile>();
  file->protocol = {0x00010000, &open, &close, nullptr, &read, nullptr, nullptr, nullptr,
                    &get_info, nullptr, nullptr};
  file->volume = this;
  file->path = path;
  EFI_FILE_PROTOCOL *out = &file->protocol;
  handles_.push_back(std::move(file));
  return out;
}

// The open file behind This, or nullptr when it is closed already. Handles stay allocated
// until the volume goes, so a stale one is still safe to look at.
FakeVolume::OpenFile *FakeVolume::known(EFI_FILE_PROTOCOL *This) {
  auto *file = reinterpret_cast<OpenFile *>(This);
  return This && !file->closed ? file : nullptr;
}

EFI_STATUS FakeVolume::open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
  if (EFI_STATUS st = FakeFirmware::current().enter("OpenVolume")) return st;
  if (!This || !root) return EFI_INVALID_PARAMETER;
  FakeVolume &self = *reinterpret_cast<Shell *>(This)->self;
  *root = self.make_handle(nullptr);
  ++self.volume_opens_;
  FakeFirmware::current().finish("OpenVolume");
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **out, const CHAR16 *name,
                            uint64_t mode, uint64_t attributes) {
  if (EFI_STATUS st = FakeFirmware::current().enter("File.Open")) return st;
  OpenFile *dir = known(This);
  if (!dir || !out || !name) return EFI_INVALID_PARAMETER;
  FakeVolume &self = *dir->volume;
  std::u16string text(name);
  // Logged before the checks below, so a refused or missing name shows up in opened() too.
  self.opened_.push_back(text);
  if (mode != EFI_FILE_MODE_READ || attributes != 0) return EFI_WRITE_PROTECTED;
  if (dir->path) return EFI_NOT_FOUND;  // only the root holds anything
  // "\\dir\a.img" is looked up as "dir\a.img". The match is exact, including case, and a name of
  // nothing but backslashes becomes the empty key instead of reopening the root.
  size_t skip = text.find_first_not_of(u'\\');
  auto it = self.files_.find(skip == std::u16string::npos ? std::u16string() : text.substr(skip));
  if (it == self.files_.end()) return EFI_NOT_FOUND;
  *out = self.make_handle(&it->first);
  FakeFirmware::current().finish("File.Open");
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::close(EFI_FILE_PROTOCOL *This) {
  if (EFI_STATUS st = FakeFirmware::current().enter("File.Close")) return st;
  OpenFile *file = known(This);
  if (!file) return EFI_INVALID_PARAMETER;
  file->closed = true;
  file->volume->closes_.push_back(file->path ? *file->path : u"\\");
  FakeFirmware::current().finish("File.Close");
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::read(EFI_FILE_PROTOCOL *This, UINTN *size, void *buffer) {
  if (EFI_STATUS st = FakeFirmware::current().enter("File.Read")) return st;
  OpenFile *file = known(This);
  if (!file || !size) return EFI_INVALID_PARAMETER;
  if (!file->path) return EFI_UNSUPPORTED;  // directory listings are not modelled
  const FakeFileSpec &spec = file->volume->files_.at(*file->path);
  // The position can lie past the end if add_file swapped in shorter data while the file was open;
  // without the test the subtraction would wrap.
  uint64_t left = file->position < spec.data.size() ? spec.data.size() - file->position : 0;
  uint64_t count = std::min<uint64_t>(*size, left);
  // With 10 bytes of data and chunk 4, reads asking for 8 deliver 4, 4, 2 and then 0.
  if (spec.chunk) count = std::min<uint64_t>(count, spec.chunk);
  if (count && !buffer) return EFI_INVALID_PARAMETER;
  if (count) std::memcpy(buffer, spec.data.data() + file->position, count);
  // Advances by what was copied, so over_report changes the reported size but not where the next
  // read starts.
  file->position += count;
  *size = spec.over_report ? *size + 1 : count;
  FakeFirmware::current().finish("File.Read");
  return EFI_SUCCESS;
}

EFI_STATUS FakeVolume::get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, UINTN *size,
                                void *buffer) {
  if (EFI_STATUS st = FakeFirmware::current().enter("File.GetInfo")) return st;
  OpenFile *file = known(This);
  if (!file || !type || !size) return EFI_INVALID_PARAMETER;
  file->volume->info_sizes_.push_back(*size);
  if (!(*type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  std::u16string name = file->path ? *file->path : std::u16string();
  // Keeps the last path part: "dir\a.img" gives "a.img", and a name without a backslash stays
  // whole.
  name = name.substr(name.find_last_of(u'\\') == std::u16string::npos ? 0
                                                                      : name.find_last_of(u'\\') + 1);
  uint64_t needed = EFI_FILE_INFO_FIXED_SIZE + (name.size() + 1) * 2;
  // Tested before the buffer, so a first call with size 0 and a null buffer learns the size it
  // needs.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  uint64_t file_size = 0;
  if (file->path) {
    const FakeFileSpec &spec = file->volume->files_.at(*file->path);
    file_size = spec.reported_size.value_or(spec.data.size());
  }
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  std::memset(info, 0, needed);
  info->Size = needed;
  info->FileSize = file_size;
  // Rounds up to whole 512-byte units: 513 gives 1024, 512 stays 512 and 0 stays 0.
  info->PhysicalSize = (file_size + 511) / 512 * 512;
  info->Attribute = file->path ? 0 : 0x10;  // EFI_FILE_DIRECTORY for the root
  std::memcpy(static_cast<uint8_t *>(buffer) + EFI_FILE_INFO_FIXED_SIZE, name.c_str(),
              (name.size() + 1) * 2);
  *size = needed;
  FakeFirmware::current().finish("File.GetInfo");
  return EFI_SUCCESS;
}

// ---- device path from text -------------------------------------------------------------------

FakeDevicePathText *FakeDevicePathText::instance = nullptr;

FakeDevicePathText::FakeDevicePathText(FakeFirmware &fw) : protocol_{&convert_node, &convert_path} {
  if (instance) std::abort();  // the protocol's functions cannot tell two instances apart
  instance = this;
  fw.install_protocol(fw.add_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol_);
}

// Clearing the pointer lets another instance be constructed; until then convert_path answers
// nullptr.
FakeDevicePathText::~FakeDevicePathText() { instance = nullptr; }

void FakeDevicePathText::answer_with(std::vector<uint8_t> path) {
  // A flag of its own, so that an empty path counts as a forced answer too.
  forced_ = true;
  forced_answer_ = std::move(path);
}

EFI_DEVICE_PATH_PROTOCOL *FakeDevicePathText::convert_path(const CHAR16 *text) {
  if (FakeFirmware::current().enter("ConvertTextToDevicePath") || !instance || !text) return nullptr;
  FakeDevicePathText &self = *instance;
  self.texts_.emplace_back(text);
  std::vector<uint8_t> path;
  if (self.forced_) {
    path = self.forced_answer_;
  } else if (!convert_text(text, &path)) {
    return nullptr;
  }
  void *answer = FakeFirmware::current().allocate_pool_for_caller(EfiBootServicesData, path.size());
  std::memcpy(answer, path.data(), path.size());
  FakeFirmware::current().finish("ConvertTextToDevicePath");
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(answer);
}

EFI_DEVICE_PATH_PROTOCOL *FakeDevicePathText::convert_node(const CHAR16 *) {
  FakeFirmware::current().enter("ConvertTextToDeviceNode");
  return nullptr;  // never asked for by the stub
}

}  // namespace fakefw
