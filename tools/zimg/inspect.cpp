#include "tools/zimg/inspect.h"

#include <zstd.h>

#include "tools/zimg/exit_status.h"
#include "tools/zimg/files.h"
#include "tools/zimg/image_checker.h"

namespace zimg {

namespace {

std::string describe_section(const char *name, const SectionFacts &s) {
  return std::string("section ") + name + ": rva " + hex(s.rva) + ", virtual size " +
         hex(s.virtual_size) + ", raw size " + hex(s.raw_size) + ", characteristics " +
         hex(s.characteristics) + "\n";
}

std::string describe_signing(const ImageFacts &f) {
  std::string count = std::to_string(f.certificate_count);
  std::string line = f.certificate_count == 0   ? "no"
                     : f.certificate_count == 1 ? "yes, 1 certificate"
                                                : "yes, " + count + " certificates";
  return "signed: " + line + "\ncertificate table: " + std::to_string(f.certificate_bytes) +
         " bytes\n";
}

// Keeps the bytes of `chunk` that fall within the kernel's `expected` size; those beyond are
// only counted, so that a frame that yields too much costs no memory.
void keep(std::vector<uint8_t> *kernel, const std::vector<uint8_t> &chunk, size_t n,
          uint64_t decoded, uint32_t expected) {
  if (!kernel || decoded >= expected) return;
  size_t room = size_t(expected - decoded);
  kernel->insert(kernel->end(), chunk.begin(), chunk.begin() + long(n < room ? n : room));
}

}  // namespace

std::string inspect_describe(const ImageFacts &f) {
  std::string out;
  out += "kind: zimg\n";
  out += "payload offset: " + hex(f.payload_offset) + "\n";
  out += "payload size: " + hex(f.payload_length) + " (" + std::to_string(f.payload_length) +
         " bytes)\n";
  out += "codec: zstd\n";
  out += "magic: " + hex(ZIMG_HEADER_MAGIC) + "\n";
  out += describe_section(".text", f.text);
  out += describe_section(".data", f.data);
  out += "entry point: " + hex(f.entry_point) + "\n";
  out += "image size: " + hex(f.image_size) + "\n";
  out += "KERNEL_CODE_SIZE: " + (f.code_size_found ? hex(f.kernel_code_size) : "not found") + "\n";
  out += "unpacked size: " + hex(f.unpacked_size) + " (" + std::to_string(f.unpacked_size) +
         " bytes)\n";
  out += "window size: " + hex(f.window_size) + "\n";
  out += "stub .text without payload: " + std::to_string(f.stub_text_size) + " bytes\n";
  out += describe_signing(f);
  return out;
}

bool inspect_extract(const std::vector<uint8_t> &file, std::vector<uint8_t> *kernel,
                     std::string *error) {
  uint32_t offset = get_u32(file.data() + 0x08), length = get_u32(file.data() + 0x0c);
  uint32_t expected = get_u32(file.data() + offset + length);
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  if (!dctx) {
    *error = "not enough memory for the decoder";
    return false;
  }
  ZSTD_inBuffer in = {file.data() + offset, length, 0};
  std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
  if (kernel) kernel->clear();
  uint64_t decoded = 0;
  size_t r = 0;
  for (;;) {
    ZSTD_outBuffer out = {chunk.data(), chunk.size(), 0};
    r = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(r)) break;
    keep(kernel, chunk, out.pos, decoded, expected);
    decoded += out.pos;
    // Done, or starved of input: the decoder has nothing more to give.
    if (r == 0 || (in.pos == in.size && out.pos < out.size)) break;
  }
  ZSTD_freeDCtx(dctx);
  if (ZSTD_isError(r)) {
    *error = std::string("the payload does not decode: ") + ZSTD_getErrorName(r);
    return false;
  }
  if (r != 0 || in.pos != in.size) {
    *error = "the payload does not decode: the frame does not end at the trailer";
    return false;
  }
  if (decoded != expected) {
    *error = "the payload decodes to " + std::to_string(decoded) + " bytes, the trailer says " +
             std::to_string(expected);
    return false;
  }
  return true;
}

int inspect_run(const std::string &path, const std::string &extract_to, ReportSink deliver,
                std::string *error) {
  std::vector<uint8_t> file, kernel;
  ImageFacts facts;
  std::string why;
  PendingOutput output;
  if (!extract_to.empty() && !output.open(extract_to, error)) return EXIT_FAILED;
  if (!file_read(path, &file, error)) return EXIT_FAILED;
  if (!image_is_zimg(file.data(), file.size())) {
    *error = path + " is not a zimg image";
    return EXIT_FAILED;
  }
  // The whole payload is judged either way; without --extract it passes through a small buffer.
  if (!image_check(file.data(), file.size(), &facts, &why) ||
      !inspect_extract(file, extract_to.empty() ? nullptr : &kernel, &why)) {
    *error = path + ": " + why;
    return EXIT_FAILED;
  }
  if (extract_to.empty()) return deliver(inspect_describe(facts), error) ? EXIT_DONE : EXIT_FAILED;
  // Written first, so that a kernel that cannot be written is the only word; put in place only
  // once the report is out.
  if (!output.write(kernel, error) || !deliver(inspect_describe(facts), error) ||
      !output.place(error))
    return EXIT_FAILED;
  return EXIT_DONE;
}

}  // namespace zimg
