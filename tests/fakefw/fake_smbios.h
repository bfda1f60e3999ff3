// EFI_SMBIOS_PROTOCOL for the fake firmware: records kept in table order, each a header, its
// formatted part and a string set; GetNext walks them from handle 0xFFFE with an optional type
// filter. Calls go through FakeFirmware::enter as "Smbios.GetNext".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

// The record's bytes: header (type, length = 4 + formatted size, handle), formatted part,
// every string with its NUL, then the NUL that ends the set (two NULs for an empty set).
std::vector<uint8_t> smbios_record(uint8_t type, uint16_t handle,
                                   const std::vector<uint8_t> &formatted,
                                   const std::vector<std::string> &strings);
// A Processor Information record (type 4): ID word at 8, version string number at 0x10, in a
// formatted part of 0x2A bytes after the header.
std::vector<uint8_t> smbios_processor(uint16_t handle, uint32_t id_word, uint8_t version_number,
                                      const std::vector<std::string> &strings);

class FakeSmbios {
 public:
  explicit FakeSmbios(FakeFirmware &fw);
  FakeSmbios(const FakeSmbios &) = delete;
  FakeSmbios &operator=(const FakeSmbios &) = delete;

  // Appends a record (bytes as smbios_record builds them); returns where the caller sees it.
  const uint8_t *add(std::vector<uint8_t> bytes);
  // The (handle, type filter) of every GetNext not made to fail, 0x100 standing for no filter.
  const std::vector<std::pair<uint16_t, uint16_t>> &queries() const { return queries_; }

 private:
  struct Shell {
    EFI_SMBIOS_PROTOCOL protocol;  // first, so This leads back to the object
    FakeSmbios *self;
  };
  static EFI_STATUS get_next(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *handle,
                             EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                             EFI_HANDLE *producer);

  Shell shell_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> records_;
  std::vector<std::pair<uint16_t, uint16_t>> queries_;
};

}  // namespace fakefw
