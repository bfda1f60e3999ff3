// The image file's layout as the packer writes it and the inspector checks it: the 64-byte
// header over the DOS header, the PE32+ headers of a two-section EFI application with file
// offsets equal to RVAs, and the payload (one zstd frame and a 4-byte size) inside .text. A
// signing tool may append certificates after .data and set the header's checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zimg {

constexpr uint32_t ZIMG_HEADER_MAGIC = 0x818223cd;
constexpr uint32_t ZIMG_HEADER_SIZE = 0x40;
constexpr uint32_t DEFAULT_KERNEL_CODE_SIZE = 0x036a0000;
constexpr uint32_t CODE_SIZE_GRANULE = 0x10000;
// The stub's static decoder context accepts windows up to zstd's default limit, 2^27 bytes.
constexpr unsigned MAX_WINDOW_LOG = 27;

struct SectionFacts {
  uint32_t virtual_size, rva, raw_size, raw_offset, characteristics;
};

// What a well-formed image says about itself.
struct ImageFacts {
  uint32_t payload_offset;  // compressed_offset: the frame's first byte
  uint32_t payload_length;  // compressed_length: the frame without the trailer
  uint32_t unpacked_size;   // the trailer
  uint32_t entry_point;     // AddressOfEntryPoint
  uint32_t image_size;      // SizeOfImage
  SectionFacts text, data;
  uint64_t window_size;  // from the frame header
  bool code_size_found;  // a plausible KERNEL_CODE_SIZE where our layout puts it
  uint32_t kernel_code_size;
  uint32_t stub_text_size;  // .text without the payload, the trailer and the page padding
  uint32_t certificate_bytes;  // the certificate table's size; 0 when the image is unsigned
  uint32_t certificate_count;
};

// Whether the file carries the marks of a zimg image, the ZimgHeader's magic and the PE
// signature where the ZimgHeader puts it: a file without them is another kind of file, not a
// damaged image.
bool image_is_zimg(const uint8_t *file, size_t size);

// Checks every header field, the payload's frame header and any certificates a signing tool
// appended; the frame itself is left to the decoder. On failure, *error is "not a zimg image"
// or names the first field that is wrong (in file order, the certificate table last) and what
// was expected; never reads out of bounds.
bool image_check(const uint8_t *file, size_t size, ImageFacts *facts, std::string *error);

// The PE checksum of a whole file: its 16-bit words but the CheckSum field summed with the carry
// folded back in, plus the file's length.
uint32_t pe_checksum(const uint8_t *file, size_t size);

// Little-endian readers for any alignment.
inline uint16_t get_u16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_u64(const uint8_t *p) { return get_u32(p) | uint64_t(get_u32(p + 4)) << 32; }

}  // namespace zimg
