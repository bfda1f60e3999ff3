/*
 * Builds SMBIOS records as raw bytes and serves them through a GetNext that walks them in the
 * order they were added. The caller's handle is the only cursor: each call finds the record with
 * that handle and searches on from there, so the fake keeps no position between calls. With
 * records of types 1, 4, 4 and handles 1, 2, 3, a filter of 4 takes the handle from 0xFFFE to 2,
 * then 3, then back to 0xFFFE with EFI_NOT_FOUND.
 */
#include "tests/fakefw/fake_smbios.h"

#include <cstring>

namespace fakefw {

std::vector<uint8_t> smbios_record(uint8_t type, uint16_t handle,
                                   const std::vector<uint8_t> &formatted,
                                   const std::vector<std::string> &strings) {
  // The length is one byte, so the formatted part may hold at most 251 bytes. The handle is
  // little-endian: 0x1234 is stored as 34 12.
  std::vector<uint8_t> bytes = {type, uint8_t(4 + formatted.size()), uint8_t(handle & 0xff),
                                uint8_t(handle >> 8)};
  bytes.insert(bytes.end(), formatted.begin(), formatted.end());
  for (const std::string &s : strings) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  // With no strings the loop adds nothing, and the set still needs two NULs.
  if (strings.empty()) bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<uint8_t> smbios_processor(uint16_t handle, uint32_t id_word, uint8_t version_number,
                                      const std::vector<std::string> &strings) {
  std::vector<uint8_t> formatted(0x2a, 0);
  // Offsets below are of the whole record; the formatted part starts after the 4-byte header.
  formatted[0x04 - 4] = 1;  // socket designation: string 1
  formatted[0x05 - 4] = 3;  // central processor
  // Record offset 8 is index 4 here; the word is copied in host byte order.
  std::memcpy(&formatted[0x08 - 4], &id_word, 4);
  formatted[0x10 - 4] = version_number;
  return smbios_record(4, handle, formatted, strings);
}

FakeSmbios::FakeSmbios(FakeFirmware &fw) : shell_{{}, this} {
  shell_.protocol.GetNext = &get_next;
  shell_.protocol.MajorVersion = 3;
  shell_.protocol.MinorVersion = 3;
  fw.install_protocol(fw.add_handle(), EFI_SMBIOS_PROTOCOL_GUID, &shell_.protocol);
}

const uint8_t *FakeSmbios::add(std::vector<uint8_t> bytes) {
  // Each record has its own heap vector, so the returned pointer stays valid as more are added.
  records_.push_back(std::make_unique<std::vector<uint8_t>>(std::move(bytes)));
  return records_.back()->data();
}

EFI_STATUS FakeSmbios::get_next(const EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *handle,
                                EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                                EFI_HANDLE *producer) {
  if (EFI_STATUS st = FakeFirmware::current().enter("Smbios.GetNext")) return st;
  FakeSmbios &self = *reinterpret_cast<const Shell *>(This)->self;
  if (!handle || !record) return EFI_INVALID_PARAMETER;
  // Taken before *handle is overwritten. A type is one byte, so 0x100 cannot clash with a real
  // filter.
  self.queries_.push_back({*handle, type ? *type : 0x100});
  size_t from = 0;
  if (*handle != SMBIOS_HANDLE_PI_RESERVED) {  // continue after the record with this handle
    // A handle that matches no record leaves the start at the end, which gives EFI_NOT_FOUND. The
    // loop runs through, so among duplicates the last one counts: with handles 5, 7, 5, continuing
    // after 5 starts at index 3.
    from = self.records_.size();
    for (size_t i = 0; i < self.records_.size(); ++i)
      if (((*self.records_[i])[2] | (*self.records_[i])[3] << 8) == *handle) from = i + 1;
  }
  for (size_t i = from; i < self.records_.size(); ++i) {
    std::vector<uint8_t> &r = *self.records_[i];
    if (type && r[0] != *type) continue;
    *handle = uint16_t(r[2] | r[3] << 8);
    *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(r.data());
    if (producer) *producer = nullptr;
    return EFI_SUCCESS;
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

}  // namespace fakefw
