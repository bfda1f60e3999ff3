#include "tools/zimg/inspect.h"

#include <zstd.h>

#include <cstdio>

#include "tools/zimg/exit_status.h"
#include "tools/zimg/files.h"

namespace zimg {

namespace {

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

std::string describe_section(const char *name, const SectionFacts &s) {
  return std::string("section ") + name + ": rva " + hex(s.rva) + ", virtual size " +
         hex(s.virtual_size) + ", raw size " + hex(s.raw_size) + ", characteristics " +
         hex(s.characteristics) + "\n";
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
  kernel->clear();
  size_t r = 0;
  for (;;) {
    ZSTD_outBuffer out = {chunk.data(), chunk.size(), 0};
    r = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(r)) break;
    kernel->insert(kernel->end(), chunk.begin(), chunk.begin() + long(out.pos));
    // Done, already too long (no need to inflate the rest), or starved of input.
    if (r == 0 || kernel->size() > expected || (in.pos == in.size && out.pos < out.size)) break;
  }
  ZSTD_freeDCtx(dctx);
  if (kernel->size() <= expected && r != 0) {
    *error = std::string("payload does not decompress: ") +
             (ZSTD_isError(r) ? ZSTD_getErrorName(r) : "the frame ends early");
    return false;
  }
  if (kernel->size() != expected) {
    *error = "unpacked_size " + hex(expected) + " differs from the " +
             (kernel->size() > expected ? "more than " + std::to_string(expected)
                                        : std::to_string(kernel->size())) +
             " bytes the payload decompresses to";
    return false;
  }
  return true;
}

int inspect_run(const std::string &path, const std::string &extract_to, std::string *report,
                std::string *error) {
  std::vector<uint8_t> file, kernel;
  ImageFacts facts;
  std::string why;
  PendingOutput output;
  if (!extract_to.empty() && !output.open(extract_to, error)) return EXIT_FAILED;
  if (!file_read(path, &file, error)) return EXIT_FAILED;
  if (!image_check(file.data(), file.size(), &facts, &why)) {
    *error = path + ": " + why;
    return EXIT_FAILED;
  }
  *report = inspect_describe(facts);
  if (extract_to.empty()) return EXIT_DONE;
  if (!inspect_extract(file, &kernel, &why)) {
    *error = path + ": " + why;
    return EXIT_FAILED;
  }
  return output.commit(kernel, error) ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace zimg
