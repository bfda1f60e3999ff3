// zimg inspect: every damaged field is named (the first one in file order), truncated files
// end in an error and never a crash, extraction refuses what does not decode to the trailer's
// size, and the command's exit statuses.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/image/image_tools.h"
#include "tools/zimg/image_format.h"

namespace {

using namespace imagetest;

// Packs one good image for the whole suite, then damages copies of it and expects each to be
// refused with an error that names the damage. Most tests call zimg::image_check on bytes in
// memory, mainly through check(); the last one writes damaged files and runs the command on them,
// to see exit statuses and what extraction leaves behind. The good image is shared, so tests that
// alter bytes must do so on a copy.
const std::string ZIMG = ZIMG_TOOL;

class Inspect : public ::testing::Test {
 protected:
  // Packing runs once for the suite, which is why the data is static. dir_ is a pointer so that
  // the directory outlives the single tests and goes only when TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    kernel_ = test_kernel(0x30000 + 77, 3);
    write_bytes(*dir_ / "kernel", kernel_);
    Outcome r = run({ZIMG, "pack", "--kernel", (*dir_ / "kernel").string(), "-o",
                     (*dir_ / "good.efi").string(), "--code-size", "0x10000", "--level", "3",
                     "--stub-dir", ZIMG_TEST_STUB_DIR});
    ASSERT_EQ(r.status, 0) << r.err;
    good_ = read_bytes(*dir_ / "good.efi");
  }
  static void TearDownTestSuite() { delete dir_; }

  // An empty string means the image was accepted; otherwise the result is the error text. The
  // facts are dropped.
  static std::string check(const std::vector<uint8_t> &image) {
    zimg::ImageFacts facts;
    std::string error;
    return zimg::image_check(image.data(), image.size(), &facts, &error) ? "" : error;
  }
  // The header words at 8 and 12 locate the frame without its trailer, so payload_offset() +
  // payload_length() is where the four trailer bytes start.
  static uint32_t payload_offset() { return zimg::get_u32(good_.data() + 8); }
  static uint32_t payload_length() { return zimg::get_u32(good_.data() + 12); }
  // Little-endian, whatever the host: 0x1234 is stored as 34 12 00 00. The vector must already
  // reach o + 4.
  static void put32(std::vector<uint8_t> &f, size_t o, uint32_t v) {
    for (int i = 0; i < 4; i++) f[o + i] = uint8_t(v >> (8 * i));
  }

  static TempDir *dir_;
  static std::vector<uint8_t> kernel_, good_;
};

TempDir *Inspect::dir_;
std::vector<uint8_t> Inspect::kernel_, Inspect::good_;

TEST_F(Inspect, AcceptsWhatThePackerWrote) {
  zimg::ImageFacts f;
  std::string error;
  ASSERT_TRUE(zimg::image_check(good_.data(), good_.size(), &f, &error)) << error;
  EXPECT_EQ(f.unpacked_size, kernel_.size());
  EXPECT_TRUE(f.code_size_found);
  EXPECT_EQ(f.kernel_code_size, 0x10000u);
}

// The low width bytes of value replace those at offset, counted from the start of the file, and
// leave the neighbours alone: Machine 0x8664 with width 2 becomes 64 86.
struct Damage {
  const char *field;  // what the error must name
  size_t offset;      // 0 past the headers: relative to the payload (see below)
  uint32_t value;
  int width;
};

// A new row needs a value that the packed image does not already hold, or the copy stays valid and
// the error is empty. codec_name is damaged at its first byte, 0x18, and at its last, 0x37, so the
// zero padding is covered as well as the text.
TEST_F(Inspect, NamesTheDamagedField) {
  const Damage damages[] = {
      {"e_magic", 0x00, 'Z', 1},
      {"bytes after e_magic", 0x02, 1, 1},
      {"kind_tag", 0x07, 'x', 1},
      {"header_spare", 0x14, 1, 4},
      {"codec_name", 0x18, 'Z', 1},
      {"codec_name", 0x37, '!', 1},
      {"header_magic", 0x38, 0x818223ce, 4},
      {"e_lfanew", 0x3c, 0x80, 4},
      {"PE signature", 0x42, 1, 1},
      {"Machine", 0x44, 0x8664, 2},
      {"NumberOfSections", 0x46, 3, 2},
      {"TimeDateStamp", 0x48, 1, 4},
      {"SizeOfOptionalHeader", 0x54, 0xf0, 2},
      {"Characteristics", 0x56, 0x0207, 2},
      {"Magic", 0x58, 0x10b, 2},
      {"SizeOfCode", 0x5c, 0x1000, 4},
      {"SizeOfInitializedData", 0x60, 0, 4},
      {"AddressOfEntryPoint", 0x68, 0x800, 4},
      {"ImageBase", 0x74, 1, 4},
      {"SectionAlignment", 0x78, 0x10000, 4},
      {"FileAlignment", 0x7c, 0x1000, 4},
      {"MajorImageVersion", 0x84, 1, 2},
      {"SizeOfImage", 0x90, 0x10000000, 4},
      {"SizeOfHeaders", 0x94, 0x400, 4},
      {"CheckSum", 0x98, 0x1234, 4},
      {"Subsystem", 0x9c, 11, 2},
      {"DllCharacteristics", 0x9e, 0x140, 2},
      {"LoaderFlags", 0xc0, 1, 4},
      {"NumberOfRvaAndSizes", 0xc4, 16, 4},
      {"import table", 0xd0, 0x2000, 4},
      {"certificate table", 0xec, 0x10, 4},
      {"base relocation table", 0xf0, 0x1000, 4},
      {".text Name", 0xf9, 'T', 1},
      {".text VirtualAddress", 0x104, 0x2000, 4},
      {".text SizeOfRawData", 0x108, 0x1100, 4},
      {".text relocations and line numbers", 0x118, 1, 2},
      {".text Characteristics", 0x11c, 0xe0000020, 4},
      {".data Name", 0x121, 'D', 1},
      {".data VirtualAddress", 0x12c, 0x1000, 4},
      {".data SizeOfRawData", 0x130, 0x10000, 4},
      {".data PointerToRawData", 0x134, 0x400, 4},
      {".data Characteristics", 0x144, 0x40000040, 4},
      {"padding after the section table", 0x800, 1, 1},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.field);
    std::vector<uint8_t> f = good_;
    for (int i = 0; i < d.width; i++) f[d.offset + i] = uint8_t(d.value >> (8 * i));
    std::string error = check(f);
    // With a start position of 0, rfind can only match at the beginning, so the error must open
    // with the field name. "header_magic" would not pass for "Magic".
    EXPECT_EQ(error.rfind(d.field, 0), 0u) << error;
  }
}

TEST_F(Inspect, NamesPayloadDamage) {
  struct Case {
    const char *says;
    // A function rather than an offset and value, because these places depend on where the packer
    // put the payload, which is known only once good_ has been read.
    void (*apply)(std::vector<uint8_t> &f);
  };
  // The three wrong offsets fail differently: +4 breaks the 8-byte alignment, 0x800 is aligned but
  // lies in the header padding, and 0xfffffff8 is aligned but would wrap in 32 bits once the
  // length is added. Clearing 0x04 in the byte after the frame's four-byte magic turns off the
  // zstd content checksum flag. The file size rows add one byte and take away 0x200, one file
  // alignment unit.
  const Case cases[] = {
      {"compressed_offset", [](std::vector<uint8_t> &f) { put32(f, 8, payload_offset() + 4); }},
      {"compressed_offset", [](std::vector<uint8_t> &f) { put32(f, 8, 0x800); }},
      {"compressed_offset", [](std::vector<uint8_t> &f) { put32(f, 8, 0xfffffff8); }},
      {"compressed_length", [](std::vector<uint8_t> &f) { put32(f, 12, payload_length() - 1); }},
      {"compressed_length", [](std::vector<uint8_t> &f) { put32(f, 12, 0xfffffff0); }},
      {"AddressOfEntryPoint", [](std::vector<uint8_t> &f) { put32(f, 0x68, payload_offset()); }},
      {"payload (at", [](std::vector<uint8_t> &f) { f[payload_offset()] ^= 1; }},
      {"payload frame header: has no content checksum",
       [](std::vector<uint8_t> &f) { f[payload_offset() + 4] &= ~0x04; }},
      {"unpacked_size",
       [](std::vector<uint8_t> &f) { put32(f, payload_offset() + payload_length(), 0); }},
      {"file size", [](std::vector<uint8_t> &f) { f.push_back(0); }},
      {"file size", [](std::vector<uint8_t> &f) { f.resize(f.size() - 0x200); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<uint8_t> f = good_;
    c.apply(f);
    std::string error = check(f);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST_F(Inspect, TheFirstWrongFieldIsTheOneNamed) {
  std::vector<uint8_t> f = good_;
  f[0x9c] = 11;    // Subsystem
  // This is the high byte of the little-endian field, so 0xaa64 turns into 0x8664.
  f[0x45] = 0x86;  // Machine, earlier in the file
  f[0x04] = 'Z';   // kind_tag, earlier still
  EXPECT_EQ(check(f).rfind("kind_tag", 0), 0u) << check(f);
  // With the earliest damage undone, the next one in file order must surface, although Subsystem
  // was damaged first and is still wrong.
  f[0x04] = 'z';
  EXPECT_EQ(check(f).rfind("Machine", 0), 0u) << check(f);
}

TEST_F(Inspect, TruncatedFilesAreRefused) {
  const size_t end = good_.size();
  // The sizes fall on both sides of the boundaries: 0x40 is where the PE signature starts, 0x148
  // is where the section table ends, and payload_offset() + 3 cuts through the frame's magic. The
  // last one lacks a single byte.
  for (size_t size :
       {size_t(0), size_t(1), size_t(0x3f), size_t(0x40), size_t(0x147), size_t(0x148),
        size_t(0x1000), size_t(payload_offset() + 3), end / 2, end - 1}) {
    SCOPED_TRACE(size);
    // A copy of exactly this size, so that any read past it is a read past the allocation.
    std::vector<uint8_t> f(good_.begin(), good_.begin() + long(size));
    f.shrink_to_fit();
    EXPECT_NE(check(f), "");
  }
}

TEST_F(Inspect, CommandStatusesAndExtraction) {
  std::vector<uint8_t> bad_checksum = good_, bad_size = good_, bad_magic = good_,
                       short_size = good_;
  // The frame ends with its content checksum, so this leaves the headers and compressed blocks
  // intact and only decompression can notice it.
  bad_checksum[payload_offset() + payload_length() - 1] ^= 0x10;
  // One byte more than the frame yields, and one less below: extraction has to refuse a trailer
  // that is wrong in either direction.
  put32(bad_size, payload_offset() + payload_length(), uint32_t(kernel_.size() + 1));
  put32(short_size, payload_offset() + payload_length(), uint32_t(kernel_.size() - 1));
  bad_magic[0x38] = 0;
  write_bytes(*dir_ / "short_size.efi", short_size);
  write_bytes(*dir_ / "bad_checksum.efi", bad_checksum);
  write_bytes(*dir_ / "bad_size.efi", bad_size);
  write_bytes(*dir_ / "bad_magic.efi", bad_magic);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *says;  // in the one-line error; nullptr for success
  };
  const std::string d = dir_->path().string() + "/";
  // Status 1 stands for a file that cannot be read or is not a sound image, 2 for a wrong command
  // line. The raw kernel fails at e_magic because its first byte is 0.
  const Case cases[] = {
      {"good image", {"inspect", d + "good.efi", "--extract", d + "k1"}, 0, nullptr},
      {"checksum mismatch",
       {"inspect", d + "bad_checksum.efi", "--extract", d + "k2"},
       1,
       "does not decompress"},
      {"trailer disagrees",
       {"inspect", d + "bad_size.efi", "--extract", d + "k3"},
       1,
       "unpacked_size"},
      {"trailer too small",
       {"inspect", d + "short_size.efi", "--extract", d + "k4"},
       1,
       "unpacked_size"},
      {"bad header", {"inspect", d + "bad_magic.efi"}, 1, "bad_magic.efi: header_magic"},
      {"missing file", {"inspect", d + "none.efi"}, 1, "cannot read"},
      {"not an image", {"inspect", d + "kernel"}, 1, "e_magic"},
      {"no file", {"inspect"}, 2, "needs an image"},
      {"extract without a name", {"inspect", d + "good.efi", "--extract"}, 2, "needs a value"},
      {"no command", {}, 2, "usage"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {ZIMG};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome r = run(argv);
    EXPECT_EQ(r.status, c.status);
    if (!c.says) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Only status 1 promises a single line; the rows with status 2 are left free to print more,
    // such as usage text.
    if (c.status == 1) EXPECT_EQ(count_lines(r.err), 1u) << r.err;
  }
  // Checked after all commands have run: the good extraction is complete, and the refused ones
  // left no file at all, not even a partial one.
  EXPECT_EQ(read_bytes(*dir_ / "k1"), kernel_);
  EXPECT_FALSE(std::filesystem::exists(*dir_ / "k2"));
  EXPECT_FALSE(std::filesystem::exists(*dir_ / "k3"));
  EXPECT_FALSE(std::filesystem::exists(*dir_ / "k4"));
}

}  // namespace
