// What Authenticode signing (sbsign) changes in an image, and nothing more: it sets CheckSum to
// the file's PE checksum, points the certificate table's data directory at what it appends
// after .data, and appends WIN_CERTIFICATE entries there, each padded with zero bytes to a
// multiple of 8. Our .data ends on a file-alignment boundary, so the table starts right there.
#include "tools/zimg/image_checker.h"

namespace zimg {

namespace {

constexpr uint32_t CERTIFICATE_HEADER_SIZE = 8;  // dwLength, wRevision, wCertificateType
constexpr uint16_t CERTIFICATE_REVISION = 0x0200;
constexpr uint16_t CERTIFICATE_PKCS_SIGNED_DATA = 0x0002;

uint64_t align8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

bool check_certificate(Checker &c, uint32_t at, uint32_t table_end, uint32_t *next) {
  uint32_t length = c.at32(at);
  if (length < CERTIFICATE_HEADER_SIZE)
    return c.fail("certificate dwLength (at " + hex(at) + "): " + hex(length) +
                  " is shorter than its 8-byte header");
  if (align8(uint64_t(at) + length) > table_end)
    return c.fail("certificate dwLength (at " + hex(at) + "): " + hex(length) +
                  " runs past the certificate table's end " + hex(table_end));
  *next = uint32_t(align8(uint64_t(at) + length));
  return c.u16(at + 4, "certificate wRevision", CERTIFICATE_REVISION) &&
         c.u16(at + 6, "certificate wCertificateType", CERTIFICATE_PKCS_SIGNED_DATA) &&
         c.zeros(at + length, *next, "padding after a certificate");
}

// Called once the file is known to end where the table does, and the table to be 8-aligned.
bool check_certificates(Checker &c, uint32_t offset, uint32_t end, ImageFacts *f) {
  for (uint32_t at = offset; at < end; f->certificate_count++)
    if (!check_certificate(c, at, end, &at)) return false;
  f->certificate_bytes = end - offset;
  return true;
}

}  // namespace

uint32_t pe_checksum(const uint8_t *file, size_t size) {
  uint32_t sum = 0;
  for (size_t o = 0; o < size; o += 2) {
    if (o == CHECKSUM_FIELD || o == CHECKSUM_FIELD + 2) continue;
    sum += o + 1 < size ? get_u16(file + o) : file[o];
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return uint32_t(sum + size);
}

bool check_checksum(Checker &c) {
  uint32_t found = c.at32(CHECKSUM_FIELD);
  if (found == 0) return true;
  uint32_t want = pe_checksum(c.at(0), c.size());
  if (found == want) return true;
  return c.fail("CheckSum (at " + hex(CHECKSUM_FIELD) + "): expected 0x0 or " + hex(want) +
                ", found " + hex(found));
}

bool check_file_end(Checker &c, ImageFacts *f) {
  uint64_t data_end = uint64_t(f->data.rva) + f->data.raw_size;
  uint32_t offset = c.at32(CERTIFICATE_DIRECTORY), size = c.at32(CERTIFICATE_DIRECTORY + 4);
  const std::string table = "certificate table (at " + hex(CERTIFICATE_DIRECTORY) + "): ";
  if (offset == 0 && size == 0) {
    if (c.size() == data_end) return true;
    return c.fail("file size " + hex(c.size()) + " is not the end of .data's raw data " +
                  hex(data_end));
  }
  if (size == 0) return c.fail(table + "offset " + hex(offset) + " with no certificates");
  if (offset % 8 || size % 8)
    return c.fail(table + "offset " + hex(offset) + " and size " + hex(size) +
                  " are not both multiples of 8");
  if (offset != data_end)
    return c.fail(table + "offset " + hex(offset) + " is not the end of .data's raw data " +
                  hex(data_end));
  uint64_t end = uint64_t(offset) + size;
  if (end > UINT32_MAX) return c.fail(table + "size " + hex(size) + " runs past 4 GiB");
  if (c.size() != end)
    return c.fail("file size " + hex(c.size()) + " is not the end of the certificate table " +
                  hex(end));
  return check_certificates(c, offset, uint32_t(end), f);
}

}  // namespace zimg
