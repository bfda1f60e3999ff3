// What the inspector's checks share: where our layout puts the PE headers, and a checker that
// reads fields of a file it holds and words its first complaint.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/zimg/image_format.h"

namespace zimg {

constexpr uint32_t PE_OFFSET = ZIMG_HEADER_SIZE;
constexpr uint32_t COFF = PE_OFFSET + 4;
constexpr uint32_t OPT = COFF + 20;
constexpr uint32_t OPT_SIZE = 0xa0;
constexpr uint32_t CHECKSUM_FIELD = OPT + 64;
constexpr uint32_t DATA_DIRECTORIES = OPT + 112;
constexpr uint32_t CERTIFICATE_DIRECTORY = DATA_DIRECTORIES + 4 * 8;
constexpr uint32_t SECTIONS = OPT + OPT_SIZE;
constexpr uint32_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t HEADERS_END = SECTIONS + 2 * SECTION_HEADER_SIZE;

inline std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// Every read is at an offset that an earlier check bounded by size().
class Checker {
 public:
  Checker(const uint8_t *file, size_t size, std::string *error)
      : file_(file), size_(size), error_(error) {}

  bool fail(const std::string &message) {
    *error_ = message;
    return false;
  }
  bool value(uint32_t offset, const char *field, uint64_t found, uint64_t want) {
    if (found == want) return true;
    return fail(std::string(field) + " (at " + hex(offset) + "): expected " + hex(want) +
                ", found " + hex(found));
  }
  bool u8(uint32_t o, const char *field, uint8_t want) { return value(o, field, file_[o], want); }
  bool u16(uint32_t o, const char *field, uint16_t want) {
    return value(o, field, get_u16(file_ + o), want);
  }
  bool u32(uint32_t o, const char *field, uint32_t want) {
    return value(o, field, get_u32(file_ + o), want);
  }
  bool u64(uint32_t o, const char *field, uint64_t want) {
    return value(o, field, get_u64(file_ + o), want);
  }
  bool bytes(uint32_t o, const char *field, const char *want, size_t n, const char *shown) {
    if (std::memcmp(file_ + o, want, n) == 0) return true;
    return fail(std::string(field) + " (at " + hex(o) + "): expected " + shown);
  }
  bool zeros(uint32_t from, uint32_t to, const char *what) {
    for (uint32_t o = from; o < to; o++)
      if (file_[o]) return fail(std::string(what) + " (at " + hex(o) + "): expected zero bytes");
    return true;
  }
  uint32_t at32(uint32_t o) const { return get_u32(file_ + o); }
  const uint8_t *at(uint32_t o) const { return file_ + o; }
  size_t size() const { return size_; }

 private:
  const uint8_t *file_;
  size_t size_;
  std::string *error_;
};

// CheckSum: zero, or the file's PE checksum, which signing tools write.
bool check_checksum(Checker &c);
// What follows .data's raw data: nothing in an unsigned image; in a signed one the certificate
// table, exactly as Authenticode signing appends it. Sets the facts' certificate fields.
bool check_file_end(Checker &c, ImageFacts *f);

}  // namespace zimg
