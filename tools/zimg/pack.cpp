#include "tools/zimg/pack.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>

#include "tools/zimg/files.h"
#include "tools/zimg/payload_object.h"
#include "tools/zimg/spawn.h"

namespace zimg {

namespace {

// Where the .data section header keeps its RVA and raw size: the file's end follows from them.
constexpr uint32_t DATA_SECTION_HEADER = 0x40 + 4 + 20 + 0xa0 + 40;

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

bool readable(const std::string &path) { return ::access(path.c_str(), R_OK) == 0; }

bool check_inputs(const PackOptions &o, const std::vector<uint8_t> &kernel, std::string *error) {
  if (kernel.size() > UINT32_MAX) {
    *error = "kernel " + o.kernel + " of " + std::to_string(kernel.size()) +
             " bytes does not fit the 32-bit unpacked_size";
    return false;
  }
  if (o.code_size > kernel.size()) {
    *error = "--code-size " + hex(o.code_size) + " is larger than the kernel (" +
             std::to_string(kernel.size()) + " bytes)";
    return false;
  }
  for (const char *name : {"zimg.ld", "header.o", "libzimg_stub.a"})
    if (!readable(o.stub_dir + "/" + name)) {
      *error = "stub directory " + o.stub_dir + " has no readable " + name +
               " (build the target first, or name another with --stub-dir or ZIMG_STUB_DIR)";
      return false;
    }
  return true;
}

// The link, as an argument vector: image.elf, with the static relocations that the link check
// reads.
bool link_image(const PackOptions &o, const TempDir &tmp, std::string *error) {
  const std::string stub = o.stub_dir + "/";
  std::vector<std::string> ld = {"ld.lld",
                                 "-pie",
                                 "--no-dynamic-linker",
                                 "--gc-sections",
                                 "--fatal-warnings",
                                 "--emit-relocs",
                                 "-e",
                                 "zimg_entry",
                                 "-T",
                                 stub + "zimg.ld",
                                 "--defsym=ZIMG_KERNEL_CODE_SIZE=" + hex(o.code_size),
                                 "-o",
                                 tmp.file("image.elf"),
                                 stub + "header.o",
                                 tmp.file("payload.o"),
                                 stub + "libzimg_stub.a"};
  if (readable(stub + "libfdt.a")) ld.push_back(stub + "libfdt.a");
  return spawn_run(ld, tmp.file("tool.log"), error);
}

// objcopy stops at the last byte with contents; the headers promise .data's whole raw size.
void pad_to_declared_end(std::vector<uint8_t> *image) {
  if (image->size() < DATA_SECTION_HEADER + 24) return;
  uint64_t end = uint64_t(get_u32(image->data() + DATA_SECTION_HEADER + 12)) +
                 get_u32(image->data() + DATA_SECTION_HEADER + 16);
  if (image->size() < end && end < (1ull << 32)) image->resize(end, 0);
}

// The linked result must be what we meant: a valid image that carries exactly our payload.
bool verify_image(const std::vector<uint8_t> &image, const std::vector<uint8_t> &payload,
                  uint32_t code_size, std::string *error) {
  ImageFacts facts;
  std::string why;
  if (!image_check(image.data(), image.size(), &facts, &why)) {
    *error = "the linked image is malformed: " + why;
    return false;
  }
  if (facts.payload_length + 4 != payload.size() ||
      !std::equal(payload.begin(), payload.end(), image.begin() + facts.payload_offset)) {
    *error = "the linked image does not carry the payload at compressed_offset";
    return false;
  }
  if (!facts.code_size_found || facts.kernel_code_size != code_size) {
    *error = "the linked image does not carry KERNEL_CODE_SIZE " + hex(code_size);
    return false;
  }
  return true;
}

}  // namespace

bool pack_payload(const std::vector<uint8_t> &kernel, int level, std::vector<uint8_t> *out,
                  std::string *error) {
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  // Single-threaded, no content size (the trailer carries it), no dictionary, a checksum the
  // stub's decoder verifies. No level raises the window beyond 2^27, which the stub accepts.
  bool ok = cctx && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0)) &&
            !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 0));
  size_t n = 0;
  if (ok) {
    out->resize(ZSTD_compressBound(kernel.size()) + 4);
    n = ZSTD_compress2(cctx, out->data(), out->size(), kernel.data(), kernel.size());
    ok = !ZSTD_isError(n);
  }
  ZSTD_freeCCtx(cctx);
  if (!ok) {
    *error = "compression failed" + (n ? std::string(": ") + ZSTD_getErrorName(n) : "");
    return false;
  }
  out->resize(n);
  uint32_t size = uint32_t(kernel.size());
  for (int i = 0; i < 4; i++) out->push_back(uint8_t(size >> (8 * i)));
  return true;
}

// The flat binary of image.elf, read back and checked against what went in.
bool flatten_and_verify(const PackOptions &o, const TempDir &tmp,
                        const std::vector<uint8_t> &payload, std::vector<uint8_t> *image,
                        std::string *error) {
  if (!spawn_run({"llvm-objcopy", "-O", "binary", tmp.file("image.elf"), tmp.file("image.bin")},
                 tmp.file("tool.log"), error) ||
      !file_read(tmp.file("image.bin"), image, error))
    return false;
  pad_to_declared_end(image);
  return verify_image(*image, payload, o.code_size, error);
}

bool pack_run(const PackOptions &o, std::string *error) {
  std::vector<uint8_t> kernel, payload, image;
  if (!file_read(o.kernel, &kernel, error) || !check_inputs(o, kernel, error) ||
      !pack_payload(kernel, o.level, &payload, error))
    return false;
  TempDir tmp;
  if (!tmp.ok()) {
    *error = "cannot create a temporary directory";
    return false;
  }
  if (!payload_object_write(tmp.file("payload.o"), payload, error) || !link_image(o, tmp, error))
    return false;
  // The link check reads only image.elf, so it runs while the image is flattened and verified;
  // a refused link is what gets reported, whatever else went wrong.
  const std::string check = o.stub_dir + "/check-link";
  const bool checking = ::access(check.c_str(), X_OK) == 0;
  Spawned checker;
  if (checking &&
      !spawn_start({check, tmp.file("image.elf")}, tmp.file("check.log"), &checker, error))
    return false;
  std::string why;
  const bool built = flatten_and_verify(o, tmp, payload, &image, &why);
  if (checking && !spawn_finish(checker, error)) return false;
  if (!built) {
    *error = why;
    return false;
  }
  return file_write_atomic(o.output, image, error);
}

}  // namespace zimg
