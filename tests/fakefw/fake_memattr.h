// EFI_MEMORY_ATTRIBUTE_PROTOCOL for the fake firmware: page-granular attributes over any
// address range (nothing is dereferenced), every call recorded, faults through
// FakeFirmware::enter ("GetMemoryAttributes", "SetMemoryAttributes", "ClearMemoryAttributes").
// Like EDK2 it refuses a zero length, and a change of anything but whole pages, with
// EFI_INVALID_PARAMETER; a query may end inside a page.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 23;

struct MemAttrCall {
  std::string service;  // "Get", "Set" or "Clear"
  uint64_t base;
  uint64_t length;
  uint64_t attributes;  // Get: what was answered (0 on failure)
};

class FakeMemoryAttributes {
 public:
  // Installs the protocol on a handle of its own in `fw`; pages not set otherwise report
  // `initial` (what the firmware maps fresh pages with).
  FakeMemoryAttributes(FakeFirmware &fw, uint64_t initial);
  FakeMemoryAttributes(const FakeMemoryAttributes &) = delete;
  FakeMemoryAttributes &operator=(const FakeMemoryAttributes &) = delete;

  uint64_t attributes_at(uint64_t address) const;
  const std::vector<MemAttrCall> &calls() const { return calls_; }
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol() { return &shell_.protocol; }

 private:
  struct Shell {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;  // first, so This leads back to the object
    FakeMemoryAttributes *self;
  };
  static FakeMemoryAttributes &from(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This);
  static EFI_STATUS get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base,
                        uint64_t length, uint64_t *attributes);
  static EFI_STATUS set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base,
                        uint64_t length, uint64_t attributes);
  static EFI_STATUS clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base,
                          uint64_t length, uint64_t attributes);
  EFI_STATUS change(const char *service, uint64_t base, uint64_t length, uint64_t attributes,
                    bool set_bits);

  Shell shell_;
  uint64_t initial_;
  std::map<uint64_t, uint64_t> pages_;  // page number -> attributes, where changed
  std::vector<MemAttrCall> calls_;
};

}  // namespace fakefw
