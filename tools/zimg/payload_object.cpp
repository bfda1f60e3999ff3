#include "tools/zimg/payload_object.h"

#include <cstring>

#include "tools/zimg/files.h"

namespace zimg {

namespace {

constexpr uint16_t ET_REL = 1, EM_AARCH64 = 183;
constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3;
constexpr uint64_t SHF_ALLOC = 2;
constexpr size_t ELF_HEADER = 64, SECTION_HEADER = 64, SYMBOL = 24;
// Section names, each after a NUL; the offsets below index this table.
constexpr char NAMES[] = "\0.zimg.payload\0.shstrtab\0.symtab\0.strtab";
constexpr uint32_t NAME_PAYLOAD = 1, NAME_SHSTRTAB = 15, NAME_SYMTAB = 25, NAME_STRTAB = 33;
enum : uint16_t { SECTION_NULL, SECTION_PAYLOAD, SECTION_SHSTRTAB, SECTION_SYMTAB, SECTION_STRTAB,
                  SECTION_COUNT };

void put(std::vector<uint8_t> *out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) (*out)[at + i] = uint8_t(value >> (8 * i));
}

struct Section {
  uint32_t name, type;
  uint64_t flags, offset, size;
  uint32_t link, info;
  uint64_t align, entry_size;
};

void put_section(std::vector<uint8_t> *out, size_t at, const Section &s) {
  put(out, at, s.name, 4);
  put(out, at + 4, s.type, 4);
  put(out, at + 8, s.flags, 8);
  put(out, at + 24, s.offset, 8);
  put(out, at + 32, s.size, 8);
  put(out, at + 40, s.link, 4);
  put(out, at + 44, s.info, 4);
  put(out, at + 48, s.align, 8);
  put(out, at + 56, s.entry_size, 8);
}

}  // namespace

bool payload_object_write(const std::string &path, const std::vector<uint8_t> &payload,
                          std::string *error) {
  // The file: ELF header, payload, then (in `tail`) the section names, the empty string table,
  // a symbol table of the null symbol alone and the section headers.
  const uint64_t names_at = ELF_HEADER + payload.size();
  const uint64_t strtab_at = names_at + sizeof NAMES;
  const uint64_t symtab_at = (strtab_at + 1 + 7) & ~uint64_t(7);
  const uint64_t headers_at = symtab_at + SYMBOL;
  std::vector<uint8_t> head(ELF_HEADER), tail(headers_at + SECTION_COUNT * SECTION_HEADER -
                                              names_at);
  std::memcpy(head.data(), "\x7f" "ELF\x02\x01\x01", 7);  // 64-bit, little-endian, version 1
  put(&head, 16, ET_REL, 2);
  put(&head, 18, EM_AARCH64, 2);
  put(&head, 20, 1, 4);
  put(&head, 40, headers_at, 8);
  put(&head, 52, ELF_HEADER, 2);
  put(&head, 58, SECTION_HEADER, 2);
  put(&head, 60, SECTION_COUNT, 2);
  put(&head, 62, SECTION_SHSTRTAB, 2);
  std::memcpy(tail.data(), NAMES, sizeof NAMES);
  const Section sections[SECTION_COUNT] = {
      {},
      {NAME_PAYLOAD, SHT_PROGBITS, SHF_ALLOC, ELF_HEADER, payload.size(), 0, 0, 1, 0},
      {NAME_SHSTRTAB, SHT_STRTAB, 0, names_at, sizeof NAMES, 0, 0, 1, 0},
      {NAME_SYMTAB, SHT_SYMTAB, 0, symtab_at, SYMBOL, SECTION_STRTAB, 1, 8, SYMBOL},
      {NAME_STRTAB, SHT_STRTAB, 0, strtab_at, 1, 0, 0, 1, 0},
  };
  for (size_t i = 0; i < SECTION_COUNT; i++)
    put_section(&tail, headers_at - names_at + i * SECTION_HEADER, sections[i]);
  return file_write(path, {{head.data(), head.size()},
                           {payload.data(), payload.size()},
                           {tail.data(), tail.size()}},
                    error);
}

}  // namespace zimg
