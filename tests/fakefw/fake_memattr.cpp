#include "tests/fakefw/fake_memattr.h"

namespace fakefw {

namespace {
constexpr uint64_t PAGE = 4096;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
constexpr uint64_t CHANGEABLE = EFI_MEMORY_RP | EFI_MEMORY_RO | EFI_MEMORY_XP;

// Changes take whole pages only, as EDK2's page-table code does.
bool range_valid(uint64_t base, uint64_t length) {
  return length != 0 && base % PAGE == 0 && length % PAGE == 0 && base + length > base;
}

// EDK2 answers a query for every page the range touches, whatever its length.
bool query_valid(uint64_t base, uint64_t length) {
  return length != 0 && base % PAGE == 0 && base + length > base;
}
}  // namespace

FakeMemoryAttributes::FakeMemoryAttributes(FakeFirmware &fw, uint64_t initial)
    : shell_{{&get, &set, &clear}, this}, initial_(initial) {
  fw.install_protocol(fw.add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &shell_.protocol);
}

FakeMemoryAttributes &FakeMemoryAttributes::from(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This) {
  return *reinterpret_cast<Shell *>(This)->self;
}

uint64_t FakeMemoryAttributes::attributes_at(uint64_t address) const {
  auto it = pages_.find(address / PAGE);
  return it == pages_.end() ? initial_ : it->second;
}

EFI_STATUS FakeMemoryAttributes::get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base,
                                     uint64_t length, uint64_t *attributes) {
  FakeMemoryAttributes &self = from(This);
  self.calls_.push_back({"Get", base, length, 0});
  if (EFI_STATUS st = FakeFirmware::current().enter("GetMemoryAttributes")) return st;
  if (!attributes || !query_valid(base, length)) return EFI_INVALID_PARAMETER;
  uint64_t first = self.attributes_at(base);
  for (uint64_t at = base; at < base + length; at += PAGE)
    if (self.attributes_at(at) != first) return EFI_NO_MAPPING;
  *attributes = first;
  self.calls_.back().attributes = first;
  FakeFirmware::current().finish("GetMemoryAttributes");
  return EFI_SUCCESS;
}

EFI_STATUS FakeMemoryAttributes::change(const char *service, uint64_t base, uint64_t length,
                                        uint64_t attributes, bool set_bits) {
  calls_.push_back({service, base, length, attributes});
  if (EFI_STATUS st =
          FakeFirmware::current().enter(set_bits ? "SetMemoryAttributes" : "ClearMemoryAttributes"))
    return st;
  // All checks come before the loop, so a rejected request changes no page.
  if (!range_valid(base, length) || attributes == 0 || (attributes & ~CHANGEABLE))
    return EFI_INVALID_PARAMETER;
  for (uint64_t at = base; at < base + length; at += PAGE) {
    // Read before pages_[] is touched, since indexing would insert 0 for a new page and lose the
    // initial value. Other bits are kept: setting RO on a page with XP leaves both, so XP needs
    // its own Clear.
    uint64_t now = attributes_at(at);
    pages_[at / PAGE] = set_bits ? now | attributes : now & ~attributes;
  }
  FakeFirmware::current().finish(set_bits ? "SetMemoryAttributes" : "ClearMemoryAttributes");
  return EFI_SUCCESS;
}

EFI_STATUS FakeMemoryAttributes::set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base,
                                     uint64_t length, uint64_t attributes) {
  return from(This).change("Set", base, length, attributes, true);
}

EFI_STATUS FakeMemoryAttributes::clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                       EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                       uint64_t attributes) {
  return from(This).change("Clear", base, length, attributes, false);
}

}  // namespace fakefw
