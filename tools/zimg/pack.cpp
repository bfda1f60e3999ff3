#include "tools/zimg/pack.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdio>

#include "tools/zimg/exit_status.h"
#include "tools/zimg/files.h"
#include "tools/zimg/image_checker.h"
#include "tools/zimg/payload_object.h"
#include "tools/zimg/spawn.h"

namespace zimg {

namespace {

// Where the .data section header keeps its RVA and raw size: the file's end follows from them.
constexpr uint32_t DATA_SECTION_HEADER = SECTIONS + SECTION_HEADER_SIZE;

// What the pack reads from the stub directory: the parts every stub directory has, then the link
// check, then the device-tree library, linked when there is one.
const char *const STUB_PARTS[] = {"zimg.ld", "header.o", "libzimg_stub.a"};
const char *const STUB_CHECK = "check-link";
const char *const STUB_FDT = "libfdt.a";

bool readable(const std::string &path) { return ::access(path.c_str(), R_OK) == 0; }

bool runnable(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Every image passes the link check: a stub directory without a checker is not one to pack from.
bool check_stub_dir(const PackOptions &o, std::string *error) {
  for (const char *name : STUB_PARTS)
    if (!readable(o.stub_dir + "/" + name)) {
      *error = "stub directory " + o.stub_dir + " has no readable " + name +
               " (build the target first, or name another with --stub-dir or ZIMG_STUB_DIR)";
      return false;
    }
  if (!runnable(o.stub_dir + "/" + STUB_CHECK)) {
    *error = "stub directory " + o.stub_dir +
             " has no runnable check-link, the link check that every image must pass";
    return false;
  }
  return true;
}

// An output that is a file the pack reads would destroy it, under whatever name leads to it.
bool output_is_an_input(const PackOptions &o, std::string *error) {
  if (file_same(o.kernel, o.output)) {
    *error = "-o " + o.output + " is the kernel itself: packing would replace it";
    return true;
  }
  for (const char *name : {STUB_PARTS[0], STUB_PARTS[1], STUB_PARTS[2], STUB_CHECK, STUB_FDT})
    if (file_same(o.stub_dir + "/" + name, o.output)) {
      *error = "-o " + o.output + " is " + name + " of the stub directory " + o.stub_dir +
               ": packing would replace it";
      return true;
    }
  return false;
}

// The kernel's size, as the file system tells it before reading and as read: an exit status.
int check_kernel_size(const PackOptions &o, uint64_t size, std::string *error) {
  if (size > UINT32_MAX) {
    *error = "kernel " + o.kernel + " of " + std::to_string(size) +
             " bytes does not fit the 32-bit unpacked_size (at most 4294967295)";
    return EXIT_FAILED;
  }
  if (o.code_size > size) {
    *error = (o.code_size_given ? "--code-size " : "the default code size ") + hex(o.code_size) +
             " is larger than the kernel (" + std::to_string(size) + " bytes)" +
             (o.code_size_given ? "" : ": give its code size with --code-size");
    return EXIT_USAGE;
  }
  return EXIT_DONE;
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
  if (readable(stub + STUB_FDT)) ld.push_back(stub + STUB_FDT);
  return spawn_run(ld, {tmp.path(), tmp.file("tool.log")}, error);
}

// objcopy stops at the last byte with contents; the headers promise .data's whole raw size.
void pad_to_declared_end(std::vector<uint8_t> *image) {
  // The section header starts at 0x120 and the raw size read below ends at 0x134; shorter files
  // are left for image_check to judge.
  if (image->size() < DATA_SECTION_HEADER + 24) return;
  // RVAs equal file offsets here, so RVA plus raw size is the file's end: 0x30000 and 0x2000 give
  // 0x32000, and a file of 0x31200 bytes grows by 0xe00 zeros. The 64-bit sum cannot wrap.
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
  // payload_length leaves out the 4-byte trailer while payload includes it, so the comparison
  // covers the trailer too. The lengths are compared first, so std::equal runs only over a range
  // of the size that image_check accepted.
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
  if (!cctx || (ZSTD_isError(n) && ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation)) {
    *error = "not enough memory to compress the kernel at level " + std::to_string(level);
    return false;
  }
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
                 {tmp.path(), tmp.file("tool.log")}, error) ||
      !file_read(tmp.file("image.bin"), image, error))
    return false;
  pad_to_declared_end(image);
  return verify_image(*image, payload, o.code_size, error);
}

// Compressing and linking, once the output can be written: false with *error set.
bool pack_build(const PackOptions &o, InputFile *input, std::vector<uint8_t> *image,
                std::string *error) {
  TempDir tmp;
  if (!tmp.ok()) {
    *error = tmp.error();
    return false;
  }
  std::vector<uint8_t> kernel, payload;
  if (!input->read(&kernel, UINT32_MAX, error)) return false;
  if (check_kernel_size(o, kernel.size(), error)) return false;
  if (!pack_payload(kernel, o.level, &payload, error)) return false;
  std::vector<uint8_t>().swap(kernel);  // the kernel's copy is not needed again
  if (!payload_object_write(tmp.file("payload.o"), payload, error) || !link_image(o, tmp, error))
    return false;
  // The link check reads only image.elf, so it runs while the image is flattened and verified;
  // a refused link is what gets reported, whatever else went wrong.
  Spawned checker;
  if (!checker.start({o.stub_dir + "/" + STUB_CHECK, tmp.file("image.elf")},
                     {tmp.path(), tmp.file("check.log")}, error))
    return false;
  std::string why;
  const bool built = flatten_and_verify(o, tmp, payload, image, &why);
  if (!checker.finish(error)) return false;
  if (!built) *error = why;
  return built;
}

int pack_run(const PackOptions &o, std::string *error) {
  if (output_is_an_input(o, error)) return EXIT_USAGE;
  InputFile input;
  if (!check_stub_dir(o, error) || !input.open(o.kernel, error)) return EXIT_FAILED;
  if (int status = check_kernel_size(o, input.size(), error)) return status;
  // Callers may rely on the default, but a kernel whose code region it does not match fails
  // only at boot, and only on firmware that protects the code region: say that it was applied.
  if (!o.code_size_given)
    std::fprintf(stderr,
                 "zimg: warning: no --code-size given: the default code size %s applies; give "
                 "the length of the kernel's code region with --code-size\n",
                 hex(o.code_size).c_str());
  PendingOutput output;
  std::vector<uint8_t> image;
  if (!output.open(o.output, error) || !pack_build(o, &input, &image, error) ||
      !output.commit(image, error))
    return EXIT_FAILED;
  return EXIT_DONE;
}

}  // namespace zimg
