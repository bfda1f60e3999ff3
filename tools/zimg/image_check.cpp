// The inspector's checks: first whether the file is a zimg image at all, then field by field in
// file order, the certificate table last with the file's end that it forms. Every read is
// bounded by what was checked before it, so a damaged file ends in an error message, never out
// of bounds.
#include "tools/zimg/image_checker.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace zimg {

namespace {

constexpr uint32_t SIZE_OF_HEADERS = 0x1000;
constexpr uint32_t FILE_ALIGNMENT = 0x200;
constexpr uint32_t SECTION_ALIGNMENT = 0x1000;

// The values are positional, so their order must stay that of the members of SectionFacts. Nothing
// is judged here, and the caller must know that the whole section header lies within the file.
SectionFacts read_section(const Checker &c, uint32_t header) {
  return {c.at32(header + 8), c.at32(header + 12), c.at32(header + 16), c.at32(header + 20),
          c.at32(header + 36)};
}

// header_magic and the PE signature were found by image_is_zimg.
bool check_zimg_header(Checker &c) {
  // The array's remaining 28 bytes are zero, so comparing all 32 checks the padding as well. The
  // field ends at 0x38, where header_magic starts. The words at 0x08 and 0x0c are left to
  // check_payload, which needs the section facts to judge them.
  static const char codec[32] = "zstd";
  return c.bytes(0x00, "e_magic", "MZ", 2, "\"MZ\"") && c.u16(0x02, "bytes after e_magic", 0) &&
         c.bytes(0x04, "kind_tag", "zimg", 4, "\"zimg\"") && c.u64(0x10, "header_spare", 0) &&
         c.bytes(0x18, "codec_name", codec, sizeof codec, "\"zstd\" padded with NUL bytes") &&
         c.u32(0x3c, "e_lfanew", PE_OFFSET);
}

// The length test comes first because it covers the section table too: image_check reads both
// section headers right after this returns true.
bool check_coff_header(Checker &c) {
  if (c.size() < HEADERS_END) return c.fail("file too short for the PE headers");
  return c.u16(COFF + 0, "Machine", 0xaa64) && c.u16(COFF + 2, "NumberOfSections", 2) &&
         c.u32(COFF + 4, "TimeDateStamp", 0) && c.u32(COFF + 8, "PointerToSymbolTable", 0) &&
         c.u32(COFF + 12, "NumberOfSymbols", 0) &&
         c.u16(COFF + 16, "SizeOfOptionalHeader", OPT_SIZE) &&
         c.u16(COFF + 18, "Characteristics", 0x0206);
}

bool check_optional_header(Checker &c, const SectionFacts &text, const SectionFacts &data) {
  static const char *const directories[] = {"export table",      "import table",
                                            "resource table",    "exception table",
                                            "certificate table", "base relocation table"};
  bool ok = c.u16(OPT + 0, "Magic", 0x20b) && c.u8(OPT + 2, "MajorLinkerVersion", 0) &&
            c.u8(OPT + 3, "MinorLinkerVersion", 0) &&
            c.u32(OPT + 4, "SizeOfCode", text.virtual_size) &&
            c.u32(OPT + 8, "SizeOfInitializedData", data.virtual_size) &&
            c.u32(OPT + 12, "SizeOfUninitializedData", 0);
  if (!ok) return false;
  // Cross-checks go by where the sections must be, so that a misplaced section is named itself.
  uint32_t entry = c.at32(OPT + 16);
  // The first test keeps the subtraction from wrapping below zero. With a .text of 0x2000 bytes,
  // 0x1000 to 0x2fff pass, and 0x3000 gives 0x2000 and is refused.
  if (entry < SIZE_OF_HEADERS || entry - SIZE_OF_HEADERS >= text.virtual_size)
    return c.fail("AddressOfEntryPoint (at " + hex(OPT + 16) + "): " + hex(entry) +
                  " is not inside .text");
  // The fields are compared in file order and the chain stops at the first that fails. SizeOfImage
  // is the sum of the headers and both sections: 0x3000 of .text and 0x1000 of .data need 0x5000.
  ok = c.u32(OPT + 20, "BaseOfCode", SIZE_OF_HEADERS) && c.u64(OPT + 24, "ImageBase", 0) &&
       c.u32(OPT + 32, "SectionAlignment", SECTION_ALIGNMENT) &&
       c.u32(OPT + 36, "FileAlignment", FILE_ALIGNMENT) &&
       c.u32(OPT + 40, "OperatingSystemVersion", 0) && c.u16(OPT + 44, "MajorImageVersion", 3) &&
       c.u16(OPT + 46, "MinorImageVersion", 0) && c.u32(OPT + 48, "SubsystemVersion", 0) &&
       c.u32(OPT + 52, "Win32VersionValue", 0) &&
       c.u32(OPT + 56, "SizeOfImage", SIZE_OF_HEADERS + text.virtual_size + data.virtual_size) &&
       c.u32(OPT + 60, "SizeOfHeaders", SIZE_OF_HEADERS) && check_checksum(c) &&
       c.u16(OPT + 68, "Subsystem", 10) && c.u16(OPT + 70, "DllCharacteristics", 0x100) &&
       c.u64(OPT + 72, "SizeOfStackReserve", 0) && c.u64(OPT + 80, "SizeOfStackCommit", 0) &&
       c.u64(OPT + 88, "SizeOfHeapReserve", 0) && c.u64(OPT + 96, "SizeOfHeapCommit", 0) &&
       c.u32(OPT + 104, "LoaderFlags", 0) && c.u32(OPT + 108, "NumberOfRvaAndSizes", 6);
  // The certificate table is judged with the file's end, which it must form.
  for (uint32_t i = 0; ok && i < 6; i++) {
    // A directory is an address and a size of four bytes each, so one 64-bit zero covers both. The
    // index picks name and offset alike, so the order of the names must match the table's.
    uint32_t entry = DATA_DIRECTORIES + 8 * i;
    if (entry != CERTIFICATE_DIRECTORY) ok = c.u64(entry, directories[i], 0);
  }
  return ok;
}

bool check_section(Checker &c, uint32_t header, const char *name, const SectionFacts &s,
                   uint32_t rva, uint32_t characteristics) {
  std::string n = name;
  // Holds the name without a terminator, as the header does, so a name may have at most 8
  // characters.
  char want[8] = {};
  std::memcpy(want, name, std::strlen(name));
  std::string shown = "\"" + n + "\" padded with NUL bytes";
  std::string va = n + " VirtualAddress", raw = n + " SizeOfRawData", ptr = n + " PointerToRawData",
              rel = n + " relocations and line numbers", ch = n + " Characteristics";
  if (!c.bytes(header, (n + " Name").c_str(), want, 8, shown.c_str())) return false;
  if (!c.u32(header + 12, va.c_str(), rva)) return false;
  if (s.raw_size % FILE_ALIGNMENT)
    return c.fail(raw + " (at " + hex(header + 16) + "): " + hex(s.raw_size) +
                  " is not a multiple of the file alignment");
  // VirtualSize is rounded up to the file alignment before comparing: 0x210 allows 0x400 raw bytes
  // but not 0x600. The sum is made in 64 bits, so a VirtualSize near 4 GiB does not wrap to a
  // small one.
  if (s.raw_size >
      ((uint64_t(s.virtual_size) + FILE_ALIGNMENT - 1) & ~uint64_t(FILE_ALIGNMENT - 1)))
    return c.fail(raw + " (at " + hex(header + 16) + "): " + hex(s.raw_size) +
                  " exceeds VirtualSize " + hex(s.virtual_size));
  // The file position must equal the address. The payload checks depend on this, since they use
  // one offset both against the section's addresses and to read the file.
  return c.u32(header + 20, ptr.c_str(), rva) && c.zeros(header + 24, header + 36, rel.c_str()) &&
         c.u32(header + 36, ch.c_str(), characteristics);
}

bool check_sections(Checker &c, const SectionFacts &text, const SectionFacts &data) {
  const uint32_t text_header = SECTIONS, data_header = SECTIONS + SECTION_HEADER_SIZE;
  if (!check_section(c, text_header, ".text", text, SIZE_OF_HEADERS, 0x60000020)) return false;
  if (text.virtual_size != text.raw_size || text.virtual_size % SECTION_ALIGNMENT ||
      text.virtual_size == 0)
    return c.fail(".text VirtualSize (at " + hex(text_header + 8) + "): " + hex(text.virtual_size) +
                  " must equal SizeOfRawData and be a non-zero multiple of 0x1000");
  // .data must start right where .text ends, which is why .text is checked first. A VirtualSize of
  // 0xfffff000 at 0x1000 gives 0x100000000, which the 64-bit sum keeps and the next line refuses.
  uint64_t data_rva = uint64_t(text.rva) + text.virtual_size;
  if (data_rva > UINT32_MAX) return c.fail(".text VirtualSize: the section runs past 4 GiB");
  if (!check_section(c, data_header, ".data", data, uint32_t(data_rva), 0xc0000040)) return false;
  // A file may end before 0x1000, so the range stops at whichever comes first.
  return c.zeros(HEADERS_END, SIZE_OF_HEADERS < c.size() ? SIZE_OF_HEADERS : uint32_t(c.size()),
                 "padding after the section table");
}

bool check_frame(Checker &c, ImageFacts *f) {
  const uint8_t *frame = c.at(f->payload_offset);
  static const char magic[4] = {0x28, char(0xb5), 0x2f, char(0xfd)};
  if (f->payload_length < 4 || std::memcmp(frame, magic, 4) != 0)
    return c.fail("payload (at " + hex(f->payload_offset) + "): no zstd frame magic");
  ZSTD_frameHeader h;
  // Zero means the header was read whole; a positive result that is no error is the number of
  // bytes zstd would need, so a cut-off header is refused too.
  size_t r = ZSTD_getFrameHeader(&h, frame, f->payload_length);
  if (ZSTD_isError(r) || r != 0 || h.frameType != ZSTD_frame)
    return c.fail("payload (at " + hex(f->payload_offset) + "): unreadable zstd frame header");
  if (h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
    return c.fail("payload frame header: carries a content size (the stub reads unpacked_size)");
  if (h.dictID != 0) return c.fail("payload frame header: names a dictionary");
  if (!h.checksumFlag) return c.fail("payload frame header: has no content checksum");
  if (h.windowSize > (1ull << MAX_WINDOW_LOG))
    return c.fail("payload frame header: window of " + hex(h.windowSize) +
                  " bytes is larger than the stub's decoder accepts");
  f->window_size = h.windowSize;
  // Gives the length of the first frame alone. A frame of 0x500 bytes in a payload of 0x508 is
  // therefore refused, as is one that is cut short.
  size_t length = ZSTD_findFrameCompressedSize(frame, f->payload_length);
  if (ZSTD_isError(length) || length != f->payload_length)
    return c.fail("compressed_length (at 0xc): " + hex(f->payload_length) +
                  " is not the length of the zstd frame at compressed_offset");
  return true;
}

bool check_payload(Checker &c, ImageFacts *f) {
  const SectionFacts &text = f->text;
  uint64_t text_end = uint64_t(text.rva) + text.virtual_size;
  if (f->payload_offset < text.rva || f->payload_offset % 8 || f->payload_offset >= text_end)
    return c.fail("compressed_offset (at 0x8): " + hex(f->payload_offset) +
                  " is not an 8-byte aligned offset inside .text");
  // The 4 is the trailer with unpacked_size. In 64 bits an offset of 0x2000 with a length of
  // 0xffffffff gives 0x100002003 and fails; in 32 bits it would wrap to 0x2003.
  if (uint64_t(f->payload_offset) + f->payload_length + 4 > text_end)
    return c.fail("compressed_length (at 0xc): " + hex(f->payload_length) +
                  " runs the payload and its trailer past the end of .text");
  if (f->entry_point >= f->payload_offset)
    return c.fail("AddressOfEntryPoint (at " + hex(OPT + 16) + "): " + hex(f->entry_point) +
                  " is not in the stub's code before the payload");
  if (!check_frame(c, f)) return false;
  // Cannot overflow: the trailer was shown to end within .text, and check_sections keeps that end
  // below 4 GiB.
  uint32_t trailer = f->payload_offset + f->payload_length;
  f->unpacked_size = c.at32(trailer);
  if (f->unpacked_size == 0)
    return c.fail("unpacked_size (at " + hex(trailer) + "): the kernel cannot be empty");
  return true;
}

// Our linker script puts KERNEL_CODE_SIZE in the first aligned word after the trailer; another
// tool's image may not, so it is reported only when the value there is plausible.
void find_code_size(const Checker &c, ImageFacts *f) {
  // Steps over the trailer and rounds up to a multiple of 4. A payload of 0x101 bytes at 0x2000
  // has its trailer at 0x2101 to 0x2104, so the word is read at 0x2108.
  uint64_t at = (uint64_t(f->payload_offset) + f->payload_length + 4 + 3) & ~uint64_t(3);
  f->code_size_found = false;
  if (at + 4 > uint64_t(f->text.rva) + f->text.virtual_size) return;
  uint32_t v = c.at32(uint32_t(at));
  // A zero is page padding or no size at all, and a code size above the unpacked kernel's cannot
  // be right. A value that fails is no error; code_size_found just stays false.
  if (v && v % CODE_SIZE_GRANULE == 0 && v <= f->unpacked_size) {
    f->code_size_found = true;
    f->kernel_code_size = v;
  }
}

// The stub's share of .text: its code before the payload, and what follows the trailer up to
// the last non-zero byte (the rest is page padding).
uint32_t stub_text_size(const Checker &c, const ImageFacts &f) {
  uint32_t after = f.payload_offset + f.payload_length + 4;
  uint32_t end = f.text.rva + f.text.virtual_size;
  while (end > after && c.at(end - 1)[0] == 0) end--;
  // With .text at 0x1000, the payload at 0x3000 and 0x100 long, the trailer ends at 0x3104. If the
  // last non-zero byte is at 0x310b, the result is 0x2000 + 8.
  return (f.payload_offset - f.text.rva) + (end - after);
}

}  // namespace

bool image_is_zimg(const uint8_t *file, size_t size) {
  // The size is tested first, so a file too short is refused before either field is read.
  return size >= PE_OFFSET + 4 && get_u32(file + 0x38) == ZIMG_HEADER_MAGIC &&
         std::memcmp(file + PE_OFFSET, "PE\0\0", 4) == 0;
}

bool image_check(const uint8_t *file, size_t size, ImageFacts *f, std::string *error) {
  Checker c(file, size, error);
  *f = ImageFacts{};
  if (!image_is_zimg(file, size)) return c.fail("not a zimg image");
  if (!check_zimg_header(c) || !check_coff_header(c)) return false;
  // Taken before the sections are checked, because the optional header's sizes are compared with
  // them. They are only claims of the file until check_sections has passed.
  f->text = read_section(c, SECTIONS);
  f->data = read_section(c, SECTIONS + SECTION_HEADER_SIZE);
  if (!check_optional_header(c, f->text, f->data) || !check_sections(c, f->text, f->data))
    return false;
  if (!check_file_end(c, f)) return false;
  f->payload_offset = c.at32(0x08);
  f->payload_length = c.at32(0x0c);
  f->entry_point = c.at32(OPT + 16);
  f->image_size = c.at32(OPT + 56);
  if (!check_payload(c, f)) return false;
  // This and stub_text_size refuse nothing and do not check their offsets for overflow, so they
  // must stay behind check_payload.
  find_code_size(c, f);
  f->stub_text_size = stub_text_size(c, *f);
  return true;
}

}  // namespace zimg
