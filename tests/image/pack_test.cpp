// zimg pack: the image it links around a kernel, read back field by field, by zimg inspect and
// by llvm-readobj; its reproducibility; and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <map>

#include "tests/image/image_tools.h"

namespace {

using namespace imagetest;
namespace fs = std::filesystem;

const std::string ZIMG = ZIMG_TOOL;
const std::string STUB = ZIMG_TEST_STUB_DIR;

// Reads a little-endian word one byte at a time, so the offset need not be aligned: bytes cd 23 82
// 81 give 0x818223cd. The top byte is widened to uint32_t first, because a uint8_t is promoted to
// int and 0x81 << 24 would not fit one. Nothing checks the range, so the caller must know that o +
// 3 lies inside the file.
uint32_t u32(const std::vector<uint8_t> &f, size_t o) {
  return f[o] | f[o + 1] << 8 | f[o + 2] << 16 | uint32_t(f[o + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t> &f, size_t o) { return uint16_t(f[o] | f[o + 1] << 8); }
// The high half is widened before it is shifted; shifting a 32-bit value by 32 would be undefined.
uint64_t u64(const std::vector<uint8_t> &f, size_t o) {
  return u32(f, o) | uint64_t(u32(f, o + 4)) << 32;
}

// Packs DIR/kernel to DIR/OUT and returns the outcome unchecked, so that each test asserts on it.
// It passes no code size: a test on the fixture's small kernel has to give one in `extra`, since
// the default is larger than that kernel and would be refused.
Outcome pack(const TempDir &dir, const std::vector<std::string> &extra,
             const std::string &out = "out.efi") {
  std::vector<std::string> argv = {
      ZIMG,         "pack", "--kernel", (dir / "kernel").string(), "-o", (dir / out).string(),
      "--stub-dir", STUB};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run(argv);
}

// Each test gets a fresh folder holding a kernel of 0x5007b (327803) bytes. The size is above both
// code sizes the tests pack with, 0x10000 and 0x20000, and is no multiple of a page or a word, so
// a size rounded anywhere on the way would show.
class Pack : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = test_kernel(0x50000 + 123);
    write_bytes(dir_ / "kernel", kernel_);
  }
  TempDir dir_;
  std::vector<uint8_t> kernel_;
};

TEST_F(Pack, ImageLayoutFieldByField) {
  Outcome r = pack(dir_, {"--code-size", "0x20000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With the code size given there is nothing to warn about: success prints nothing on either
  // stream.
  EXPECT_EQ(r.out + r.err, "");
  std::vector<uint8_t> f = read_bytes(dir_ / "out.efi");
  // The fixed offsets read below all lie under 0x1000, so this has to stop the test before a short
  // file is indexed past its end.
  ASSERT_GE(f.size(), 0x1000u);

  // The header other loaders read.
  EXPECT_EQ(std::string(f.begin(), f.begin() + 8), std::string("MZ\0\0zimg", 8));
  // Where the payload's frame starts and how long it is. Sections have file offsets equal to their
  // RVAs, so the same offset serves to index the file here and to compare with the entry point's
  // RVA further down.
  const uint32_t offset = u32(f, 0x08), length = u32(f, 0x0c);
  EXPECT_EQ(u64(f, 0x10), 0u);
  // The codec's name fills a field of 32 bytes, 0x18 to 0x38: four letters and 28 NULs.
  EXPECT_EQ(std::string(f.begin() + 0x18, f.begin() + 0x38),
            std::string("zstd") + std::string(28, '\0'));
  EXPECT_EQ(u32(f, 0x38), 0x818223cdu);
  // The file offset of the PE signature, which the first row of the table below expects at 0x40.
  EXPECT_EQ(u32(f, 0x3c), 0x40u);

  // COFF and PE32+ headers.
  struct Field {
    size_t offset;
    // In bytes: 2 or 4, and anything else is read as 8. A row may span neighbouring fields that
    // are all zero, as the 8 bytes at 0x110 do for the two pointers of .text.
    int width;
    uint64_t value;
    const char *name;
  };
  // clang-format off
  const Field fixed[] = {
      {0x40, 4, 0x00004550, "PE signature"}, {0x44, 2, 0xaa64, "Machine"},
      {0x46, 2, 2, "NumberOfSections"},      {0x48, 4, 0, "TimeDateStamp"},
      {0x4c, 4, 0, "PointerToSymbolTable"},  {0x50, 4, 0, "NumberOfSymbols"},
      {0x54, 2, 0xa0, "SizeOfOptionalHeader"}, {0x56, 2, 0x0206, "Characteristics"},
      {0x58, 2, 0x20b, "Magic"},             {0x5a, 2, 0, "linker version"},
      {0x64, 4, 0, "SizeOfUninitializedData"}, {0x6c, 4, 0x1000, "BaseOfCode"},
      {0x70, 8, 0, "ImageBase"},             {0x78, 4, 0x1000, "SectionAlignment"},
      {0x7c, 4, 0x200, "FileAlignment"},     {0x80, 4, 0, "OS version"},
      {0x84, 2, 3, "MajorImageVersion"},     {0x86, 2, 0, "MinorImageVersion"},
      {0x88, 4, 0, "subsystem version"},     {0x8c, 4, 0, "Win32VersionValue"},
      {0x94, 4, 0x1000, "SizeOfHeaders"},    {0x98, 4, 0, "CheckSum"},
      {0x9c, 2, 10, "Subsystem"},            {0x9e, 2, 0x100, "DllCharacteristics"},
      {0xa0, 8, 0, "stack reserve"},         {0xa8, 8, 0, "stack commit"},
      {0xb0, 8, 0, "heap reserve"},          {0xb8, 8, 0, "heap commit"},
      {0xc0, 4, 0, "LoaderFlags"},           {0xc4, 4, 6, "NumberOfRvaAndSizes"},
      {0x104, 4, 0x1000, ".text VirtualAddress"}, {0x10c, 4, 0x1000, ".text PointerToRawData"},
      {0x110, 8, 0, ".text relocations, line numbers"}, {0x118, 4, 0, ".text counts"},
      {0x138, 8, 0, ".data relocations, line numbers"}, {0x140, 4, 0, ".data counts"},
      {0x11c, 4, 0x60000020, ".text Characteristics"},
      {0x144, 4, 0xc0000040, ".data Characteristics"},
  };
  // clang-format on
  for (const Field &x : fixed) {
    uint64_t v = x.width == 2   ? u16(f, x.offset)
                 : x.width == 4 ? u32(f, x.offset)
                                : u64(f, x.offset);
    EXPECT_EQ(v, x.value) << x.name;
  }
  // Six directories of 8 bytes, as NumberOfRvaAndSizes says, fill 0xc8 to 0xf8, where the section
  // table starts. ASSERT ends the test at the first stray byte instead of reporting each one.
  for (size_t o = 0xc8; o < 0xf8; o++) ASSERT_EQ(f[o], 0) << "data directories at " << o;
  // Section names are 8 bytes padded with NULs, so the length is spelled out; a plain literal
  // would stop at the first NUL.
  EXPECT_EQ(std::string(f.begin() + 0xf8, f.begin() + 0x100), std::string(".text\0\0\0", 8));
  EXPECT_EQ(std::string(f.begin() + 0x120, f.begin() + 0x128), std::string(".data\0\0\0", 8));
  // Two section headers of 40 bytes end at 0xf8 + 0x50 = 0x148; from there to SizeOfHeaders the
  // file must be zero.
  for (size_t o = 0x148; o < 0x1000; o++) ASSERT_EQ(f[o], 0) << "header padding at " << o;

  // The sections tile the file: .text from 0x1000, .data right after it, file offsets = RVAs.
  const uint32_t text_size = u32(f, 0x100), data_rva = u32(f, 0x12c);
  EXPECT_EQ(u32(f, 0x108), text_size);  // raw = virtual
  EXPECT_EQ(u32(f, 0x5c), text_size);   // SizeOfCode
  EXPECT_EQ(text_size % 0x1000, 0u);
  EXPECT_EQ(data_rva, 0x1000 + text_size);
  EXPECT_EQ(u32(f, 0x134), data_rva);  // .data PointerToRawData
  // .data may be larger in memory than in the file; the loader zeroes the difference. That tail is
  // counted in SizeOfInitializedData, which is why the table expects SizeOfUninitializedData to be
  // 0.
  const uint32_t data_virtual = u32(f, 0x128), data_raw = u32(f, 0x130);
  EXPECT_EQ(u32(f, 0x60), data_virtual);             // SizeOfInitializedData
  EXPECT_EQ(u32(f, 0x90), data_rva + data_virtual);  // SizeOfImage
  EXPECT_EQ(data_raw % 0x200, 0u);
  EXPECT_GT(data_raw, 0u);
  EXPECT_LE(data_raw, data_virtual);
  // The file ends with the last raw byte of .data: nothing is appended behind the sections.
  EXPECT_EQ(f.size(), size_t(data_rva) + data_raw);

  // Entry in the code before the payload; the payload is 8-aligned in .text, one frame exactly
  // of the header's length, then the trailer, then KERNEL_CODE_SIZE at the next aligned word.
  const uint32_t entry = u32(f, 0x68);
  EXPECT_GE(entry, 0x1000u);
  EXPECT_LT(entry, offset);
  EXPECT_EQ(offset % 8, 0u);
  // Summed in 64 bits, so that a wild offset or length cannot wrap round and pass. The 4 is the
  // trailer, which must lie inside .text as well.
  EXPECT_LE(uint64_t(offset) + length + 4, 0x1000ull + text_size);
  // zstd measures the first frame it finds. A result equal to the whole length means there is one
  // frame with no padding after it; an error code is a huge value and would not match.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(f.data() + offset, length), length);
  ZSTD_frameHeader h;
  ASSERT_EQ(ZSTD_getFrameHeader(&h, f.data() + offset, length), 0u);
  // The frame does not state its unpacked size, so the trailer checked below is what tells a
  // loader how much room to provide.
  EXPECT_EQ(h.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(h.dictID, 0u);
  EXPECT_EQ(h.checksumFlag, 1u);
  // At most 128 MiB of window.
  EXPECT_LE(h.windowSize, 1ull << 27);
  // The buffer is exactly as large as the kernel: a frame that unpacked to more would make zstd
  // return an error code instead of the size.
  std::vector<uint8_t> unpacked(kernel_.size());
  EXPECT_EQ(ZSTD_decompress(unpacked.data(), unpacked.size(), f.data() + offset, length),
            kernel_.size());
  EXPECT_EQ(unpacked, kernel_);
  EXPECT_EQ(u32(f, offset + length), kernel_.size());
  // The trailer directly follows the frame, aligned or not, and the code size is at the next
  // multiple of 4 after it. With a length of 0x101, the trailer ends at offset + 0x105 and the
  // code size is at offset + 0x108.
  EXPECT_EQ(u32(f, (offset + length + 4 + 3) & ~3u), 0x20000u);
}

TEST_F(Pack, InspectAcceptsAndExtractsTheKernel) {
  // Given in decimal here; inspect must report the same value as 0x10000 below.
  ASSERT_EQ(pack(dir_, {"--code-size", "65536"}).status, 0);
  Outcome r =
      run({ZIMG, "inspect", (dir_ / "out.efi").string(), "--extract", (dir_ / "back").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_bytes(dir_ / "back"), kernel_);
  std::vector<uint8_t> f = read_bytes(dir_ / "out.efi");
  char expect[64];
  // The expected offset comes from the image's own header, so this ties inspect's report to the
  // bytes in the file.
  std::snprintf(expect, sizeof expect, "payload offset: 0x%x\n", u32(f, 8));
  EXPECT_NE(r.out.find(expect), std::string::npos) << r.out;
  // For this kernel: "unpacked size: 0x5007b (327803 bytes)".
  std::snprintf(expect, sizeof expect, "unpacked size: 0x%zx (%zu bytes)\n", kernel_.size(),
                kernel_.size());
  EXPECT_NE(r.out.find(expect), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("KERNEL_CODE_SIZE: 0x10000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("codec: zstd\n"), std::string::npos) << r.out;
}

TEST_F(Pack, LlvmReadobjReadsTheImageWithoutComplaint) {
  ASSERT_EQ(pack(dir_, {"--code-size", "0x10000"}).status, 0);
  Outcome r = run({"llvm-readobj", "--file-headers", "--sections", "--coff-imports",
                   "--coff-basereloc", (dir_ / "out.efi").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The tool can warn on stderr and still exit with 0, so the status alone would not do.
  EXPECT_EQ(r.err, "");
  for (const char *want :
       {"Format: COFF-ARM64", "IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)", "SectionCount: 2",
        "Name: .text", "Name: .data", "IMAGE_DLL_CHARACTERISTICS_NX_COMPAT"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  // The image must stand alone: firmware resolves no imports for it, and with no base relocations
  // it has to run wherever it is loaded.
  EXPECT_EQ(r.out.find("Import {"), std::string::npos);
  EXPECT_EQ(r.out.find("Entry {"), std::string::npos);  // no base relocations
}

TEST_F(Pack, SameInputsGiveTheSameBytes) {
  ASSERT_EQ(pack(dir_, {"--code-size", "0x10000", "--level", "3"}, "a.efi").status, 0);
  // The options come in another order and the output has another name; neither may reach the
  // image's bytes.
  ASSERT_EQ(pack(dir_, {"--level", "3", "--code-size", "0x10000"}, "b.efi").status, 0);
  EXPECT_EQ(read_bytes(dir_ / "a.efi"), read_bytes(dir_ / "b.efi"));
  // And the inputs do matter.
  ASSERT_EQ(pack(dir_, {"--code-size", "0x20000", "--level", "3"}, "c.efi").status, 0);
  // Only the code size and the output's name differ between these two, so it is the code size that
  // changes the image.
  EXPECT_NE(read_bytes(dir_ / "a.efi"), read_bytes(dir_ / "c.efi"));
}

// Levels are decimal whatever their leading zeros: 019 is level 19, not a bad octal number.
TEST_F(Pack, LevelIsDecimal) {
  for (const char *level : {"10", "010", "19", "019"}) {
    SCOPED_TRACE(level);
    Outcome r = pack(dir_, {"--code-size", "0x10000", "--level", level},
                     std::string("level-") + level + ".efi");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The exit status would not catch 010 read as octal, since that gives 8, a zstd level too.
  // Comparing with the image made at 10 can.
  EXPECT_EQ(read_bytes(dir_ / "level-010.efi"), read_bytes(dir_ / "level-10.efi"));
  EXPECT_EQ(read_bytes(dir_ / "level-019.efi"), read_bytes(dir_ / "level-19.efi"));
}

// As for what compilers and linkers write, the umask decides the mode: of images and of
// extracted kernels alike.
TEST_F(Pack, OutputModesFollowTheUmask) {
  // The modes to expect are 0644, 0640, 0600 and 0666 in turn.
  for (unsigned mask : {022u, 027u, 077u, 0u}) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", mask);
    SCOPED_TRACE(octal);
    // The umask is set in a shell that then becomes zimg, so the test's own umask stays as it is.
    // The word "sh" after the script becomes $0, which leaves "$@" to start with zimg itself.
    const std::string under_umask = std::string("umask ") + octal + " && exec \"$@\"";
    const std::string image = (dir_ / "out.efi").string(), back = (dir_ / "back").string();
    // Both files go before each round, so that the modes checked belong to files created under
    // this round's umask.
    fs::remove(image);
    fs::remove(back);
    Outcome r = run({"/bin/sh", "-c", under_umask, "sh", ZIMG, "pack", "--kernel",
                     (dir_ / "kernel").string(), "-o", image, "--code-size", "0x10000",
                     "--stub-dir", STUB});
    ASSERT_EQ(r.status, 0) << r.err;
    Outcome x = run({"/bin/sh", "-c", under_umask, "sh", ZIMG, "inspect", image, "--extract", back});
    ASSERT_EQ(x.status, 0) << x.err;
    // Execute bits are never expected: the starting point is 0666, so a mask of 027 leaves 0640,
    // for the image too.
    for (const std::string &file : {image, back})
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0666 & ~mask)) << file;
  }
}

TEST(PackDefaults, CodeSizeLevelAndStubDirFromTheEnvironment) {
  TempDir dir;
  // Exactly the default code size of kernel: the smallest kernel the defaults accept.
  std::vector<uint8_t> kernel(0x036a0000, 0x5a);
  // The same byte throughout, so nearly 55 MiB of kernel compresses to very little. One byte less
  // and the default code size would be larger than the kernel, which is refused.
  write_bytes(dir / "kernel", kernel);
  Outcome r =
      run({ZIMG, "pack", "--kernel", (dir / "kernel").string(), "-o", (dir / "out.efi").string()},
          {"ZIMG_STUB_DIR=" + STUB});
  ASSERT_EQ(r.status, 0) << r.err;
  // The default is applied, but not in silence.
  EXPECT_EQ(r.err.rfind("zimg: warning: ", 0), 0u) << r.err;
  EXPECT_EQ(count_lines(r.err), 1u) << r.err;
  // The warning has to name both the value that was assumed and the option that replaces it.
  EXPECT_NE(r.err.find("0x36a0000"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--code-size"), std::string::npos) << r.err;
  Outcome i = run({ZIMG, "inspect", (dir / "out.efi").string()});
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_NE(i.out.find("KERNEL_CODE_SIZE: 0x36a0000\n"), std::string::npos) << i.out;
  // Level 19 at default: its window for a kernel this size is 8 MiB.
  EXPECT_NE(i.out.find("window size: 0x800000\n"), std::string::npos) << i.out;
}

struct Refusal {
  const char *name;
  const char *args;  // after "zimg pack", split at blanks; upper-case words are replaced
  int status;        // 2: the command line is wrong; 1: the work failed
  const char *says;  // part of the one-line error
};

// The ways check-link can be unusable. The refusal is the same for all three.
enum class LinkCheck { Missing, NotExecutable, ADirectory };

// A copy of the test stub directory whose link check is missing or cannot be run.
void copy_stub_without_its_check(const fs::path &to, LinkCheck how) {
  fs::copy(STUB, to, fs::copy_options::recursive);
  if (how == LinkCheck::NotExecutable) {
    // With no execute bit at all the file cannot be run even by root, so the row holds whoever
    // runs the tests.
    fs::permissions(to / "check-link", fs::perms::owner_read | fs::perms::owner_write);
    return;
  }
  // The copied file has to go in both remaining cases, as a directory cannot be made while a file
  // has its name. A directory usually carries execute bits, so testing for those alone would take
  // it for a program.
  fs::remove(to / "check-link");
  if (how == LinkCheck::ADirectory) fs::create_directory(to / "check-link");
}

TEST_F(Pack, BadInputsStopWithOneLineAndNoOutput) {
  // 0x18000 bytes lie between 0x10000 and 0x20000: the row that uses this kernel passes a code
  // size that is a proper multiple of 64 KiB and wrong only for being larger than the kernel.
  write_bytes(dir_ / "small", test_kernel(0x18000));
  fs::create_directory(dir_ / "adir");
  copy_stub_without_its_check(dir_ / "nocheck", LinkCheck::Missing);
  copy_stub_without_its_check(dir_ / "noexec", LinkCheck::NotExecutable);
  copy_stub_without_its_check(dir_ / "dircheck", LinkCheck::ADirectory);
  // No one ever opens this for writing, so a plain open for reading would block.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Status 2 goes with a command line that is wrong in itself or for the kernel it names, status 1
  // with files that cannot be used. An unknown option must be reported as unknown even when it
  // comes last, not as one that lacks its value.
  const Refusal refusals[] = {
      {"missing kernel", "--kernel NOFILE -o OUT --stub-dir STUB", 1, "cannot read"},
      {"kernel is a directory", "--kernel ADIR -o OUT --stub-dir STUB", 1, "not a regular file"},
      {"kernel is a FIFO without a writer", "--kernel FIFO -o OUT --stub-dir STUB", 1,
       "not a regular file"},
      {"code size zero", "--kernel KERNEL -o OUT --code-size 0", 2, "--code-size"},
      {"code size not 64 KiB", "--kernel KERNEL -o OUT --code-size 0x18000", 2,
       "multiple of 64 KiB"},
      {"code size not a number", "--kernel KERNEL -o OUT --code-size 64k", 2, "--code-size"},
      {"code size above the kernel", "--kernel SMALL -o OUT --code-size 0x20000 --stub-dir STUB",
       2, "--code-size 0x20000 is larger than the kernel"},
      {"default code size above the kernel", "--kernel KERNEL -o OUT --stub-dir STUB", 2,
       "the default code size 0x36a0000 is larger than the kernel"},
      {"level out of range", "--kernel KERNEL -o OUT --level 23", 2, "--level"},
      {"level in hexadecimal", "--kernel KERNEL -o OUT --level 0x10", 2, "--level 0x10"},
      {"no output", "--kernel KERNEL --code-size 0x10000", 2, "-o OUT"},
      {"no kernel", "-o OUT --stub-dir STUB", 2, "--kernel"},
      {"option without value", "--kernel KERNEL -o OUT --code-size", 2, "needs a value"},
      {"unknown option", "--kernel KERNEL -o OUT --fast 1", 2, "unknown option --fast"},
      {"unknown option last", "--kernel KERNEL -o OUT --fast", 2, "unknown option --fast"},
      {"stub directory without a stub",
       "--kernel KERNEL -o OUT --code-size 0x10000 --stub-dir ADIR", 1, "has no readable"},
      {"stub directory without its link check",
       "--kernel KERNEL -o OUT --code-size 0x10000 --stub-dir NOCHECK", 1,
       "has no runnable check-link"},
      {"stub directory with a link check that cannot run",
       "--kernel KERNEL -o OUT --code-size 0x10000 --stub-dir NOEXEC", 1,
       "has no runnable check-link"},
      {"stub directory with a directory for its link check",
       "--kernel KERNEL -o OUT --code-size 0x10000 --stub-dir DIRCHECK", 1,
       "has no runnable check-link"},
      {"output directory missing", "--kernel KERNEL -o NODIR --code-size 0x10000 --stub-dir STUB",
       1, "cannot write"},
      {"output is a directory", "--kernel KERNEL -o ADIR --code-size 0x10000 --stub-dir STUB", 1,
       "is a directory"},
  };
  // A word is replaced only when it matches a name completely; others, such as options and
  // numbers, pass through. NODIR stands for a file inside a folder that does not exist.
  const std::map<std::string, std::string> names = {
      {"KERNEL", (dir_ / "kernel").string()},  {"SMALL", (dir_ / "small").string()},
      {"NOFILE", (dir_ / "none").string()},    {"ADIR", (dir_ / "adir").string()},
      {"OUT", (dir_ / "out.efi").string()},    {"NODIR", (dir_ / "none" / "out.efi").string()},
      {"STUB", STUB},                          {"NOCHECK", (dir_ / "nocheck").string()},
      {"NOEXEC", (dir_ / "noexec").string()},  {"DIRCHECK", (dir_ / "dircheck").string()},
      {"FIFO", (dir_ / "fifo").string()}};
  for (const Refusal &c : refusals) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {ZIMG, "pack"};
    std::istringstream words(c.args);
    // Names are replaced after the split, so a path with blanks in it would still arrive as one
    // argument.
    for (std::string a; words >> a;) argv.push_back(names.count(a) ? names.at(a) : a);
    // A refusal is quick: one that waits for something (a FIFO's writer) fails instead.
    expect_refusal(run(argv, {}, {.seconds = 30}), c.status, c.says);
    EXPECT_FALSE(fs::exists(dir_ / "out.efi"));
  }
  // Nothing else was left behind either (no temporary files beside OUT).
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"adir", "dircheck", "fifo", "kernel",
                                                            "nocheck", "noexec", "small"}));
  // This folder was also given as the output, so a temporary file made inside it would show here.
  EXPECT_TRUE(fs::is_empty(dir_ / "adir"));
}

// An R_AARCH64_RELATIVE relocation marks a stored address that needs the load address added at run
// time. The image has no base relocations for firmware to apply, so such an address would be wrong
// wherever the image is loaded except at 0. The stub's link check has to stop the pack, and its
// finding has to reach the user within the one line.
TEST_F(Pack, AStubThatWouldNeedRelocatingIsRefused) {
  Outcome r = run({ZIMG, "pack", "--kernel", (dir_ / "kernel").string(), "-o",
                   (dir_ / "out.efi").string(), "--code-size", "0x10000", "--stub-dir",
                   ZIMG_RELOC_STUB_DIR});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count_lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("check-link failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("R_AARCH64_RELATIVE"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.efi"));
}

TEST_F(Pack, FailingToolStopsThePackAndKeepsTheOldOutput) {
  struct Tool {
    const char *name;
    const char *script;
    const char *says;
  };
  // Each script replaces one tool. The first shows that a tool's own message is carried into
  // zimg's line; the others die of a signal, which is reported by number and name. `ulimit -c 0`
  // keeps the abort from dumping core.
  const Tool tools[] = {
      {"ld.lld", "#!/bin/sh\necho 'ld.lld: error: out of luck' >&2\nexit 1\n",
       "ld.lld failed (exit status 1): ld.lld: error: out of luck"},
      {"ld.lld", "#!/bin/sh\nulimit -c 0\nkill -ABRT $$\n", "ld.lld failed (signal 6, Aborted)"},
      {"llvm-objcopy", "#!/bin/sh\nkill -9 $$\n", "llvm-objcopy failed (signal 9, Killed)"},
  };
  // Written once, before the loop: each failure in turn has to leave it untouched.
  write_bytes(dir_ / "out.efi", {'o', 'l', 'd'});
  for (const Tool &t : tools) {
    SCOPED_TRACE(t.says);
    TempDir bin;
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file still open for writing.
    std::ofstream(bin / t.name) << t.script;
    std::filesystem::permissions(bin / t.name, std::filesystem::perms::owner_all);
    const char *path = std::getenv("PATH");
    // The folder comes first in PATH, so the script hides the real tool of that name while the
    // shell and the other tools are still found behind it.
    Outcome r = run({ZIMG, "pack", "--kernel", (dir_ / "kernel").string(), "-o",
                     (dir_ / "out.efi").string(), "--code-size", "0x10000", "--stub-dir", STUB},
                    {"PATH=" + bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(std::string("zimg: error: ") + t.says), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(dir_ / "out.efi"), (std::vector<uint8_t>{'o', 'l', 'd'}));
  }
}

}  // namespace
