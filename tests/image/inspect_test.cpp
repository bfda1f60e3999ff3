// zimg inspect: every damaged field is named (the first one in file order), truncated files
// end in an error and never a crash, a file that is not a zimg image is told so, the payload is
// decoded whole whether extracted or not, a signed image is accepted with exactly what signing
// changes, and the command's exit statuses.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <random>

#include "tests/image/image_tools.h"
#include "tools/zimg/image_format.h"

namespace {

using namespace imagetest;

const std::string ZIMG = ZIMG_TOOL;

// Packs one kernel for the whole suite and lets the tests damage copies of the result. Two routes
// lead to a verdict: check() calls image_check in this process and yields its error text, while
// expect_verdict() writes the bytes to a file and runs the command on it with and without
// --extract. The image, its kernel and the temporary directory are shared, so a test changes a
// copy of good_ and gives its files names of their own.
class Inspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The 77 odd bytes make the size 196685 (0x3004d), a multiple of no block or alignment size,
    // so a size rounded up or down anywhere shows as a mismatch.
    kernel_ = test_kernel(0x30000 + 77, 3);
    write_bytes(*dir_ / "kernel", kernel_);
    Outcome r = run({ZIMG, "pack", "--kernel", (*dir_ / "kernel").string(), "-o",
                     (*dir_ / "good.efi").string(), "--code-size", "0x10000", "--level", "3",
                     "--stub-dir", ZIMG_TEST_STUB_DIR});
    ASSERT_EQ(r.status, 0) << r.err;
    good_ = read_bytes(*dir_ / "good.efi");
  }
  // Deleting the TempDir removes the directory with whatever the tests wrote into it, so they
  // clean up nothing themselves.
  static void TearDownTestSuite() { delete dir_; }

  // Gives "" for an accepted image and the error text for a refused one. The facts are dropped; a
  // test that needs them calls image_check itself.
  static std::string check(const std::vector<uint8_t> &image) {
    zimg::ImageFacts facts;
    std::string error;
    return zimg::image_check(image.data(), image.size(), &facts, &error) ? "" : error;
  }
  // Read from good_ and not from the copy under test, so the payload is still found after a case
  // has overwritten these very fields in its copy.
  static uint32_t payload_offset() { return zimg::get_u32(good_.data() + 8); }
  static uint32_t payload_length() { return zimg::get_u32(good_.data() + 12); }
  // Stores the low byte first: 0x1234 becomes 34 12 00 00. Nothing checks the range, so o + 4 must
  // not exceed the file's size.
  static void put32(std::vector<uint8_t> &f, size_t o, uint32_t v) {
    for (int i = 0; i < 4; i++) f[o + i] = uint8_t(v >> (8 * i));
  }
  static void put16(std::vector<uint8_t> &f, size_t o, uint16_t v) {
    f[o] = uint8_t(v);
    f[o + 1] = uint8_t(v >> 8);
  }
  // CheckSum set to the file's PE checksum, as a signing tool leaves it.
  static void reseal(std::vector<uint8_t> &f) {
    // Has to be the last change to f, since a later one makes the sum stale. The old CheckSum is
    // still in place while the sum is taken, which relies on pe_checksum leaving that field out,
    // as the PE checksum is defined.
    put32(f, 0x98, zimg::pe_checksum(f.data(), f.size()));
  }

  // Inspects `image` without and with --extract: a refusal is one line after the file's name
  // that says `says` and extracts nothing; a pass (`says` empty) reports `report` and extracts
  // the kernel.
  static void expect_verdict(const std::string &name, const std::vector<uint8_t> &image,
                             const std::string &says, const std::string &report = "") {
    // The name must be new to the suite: a .kernel file left by an earlier pass under the same
    // name would fail the check that a refusal extracts nothing, and "good" would overwrite the
    // shared image.
    const std::string path = (*dir_ / (name + ".efi")).string(), back = path + ".kernel";
    write_bytes(path, image);
    for (bool extract : {false, true}) {
      SCOPED_TRACE(extract ? "with --extract" : "without --extract");
      std::vector<std::string> argv = {ZIMG, "inspect", path};
      if (extract) argv.insert(argv.end(), {"--extract", back});
      Outcome r = run(argv);
      if (says.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        // The default report, an empty string, is found in any output, so a caller that leaves it
        // out checks only the status and the extracted kernel.
        EXPECT_NE(r.out.find(report), std::string::npos) << r.out;
        if (extract) EXPECT_EQ(read_bytes(back), kernel_);
      } else {
        // Pins the path and its colon to the single error line; the reason itself is looked for
        // separately on the next line.
        expect_refusal(r, 1, path + ": ");
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(back));
      }
    }
  }

  // The certificate entry of the PE data directory differs from its neighbours in holding a file
  // offset instead of a memory address, so its value can index the vector directly.
  static uint32_t cert_table(const std::vector<uint8_t> &f) { return zimg::get_u32(&f[0xe8]); }
  static uint32_t cert_size(const std::vector<uint8_t> &f) { return zimg::get_u32(&f[0xec]); }
  // Zero bytes put before the certificate table, its directory entry following it.
  static void move_table(std::vector<uint8_t> &f, uint32_t by) {
    uint32_t table = cert_table(f);
    // The insertion lies behind the headers, so the directory entry stays at 0xe8. The table's
    // size is left alone: only its position changes.
    f.insert(f.begin() + table, by, 0);
    put32(f, 0xe8, table + by);
  }

  // A pointer, so that the directory is made in SetUpTestSuite and removed in TearDownTestSuite
  // instead of living as long as the process.
  static TempDir *dir_;
  static std::vector<uint8_t> kernel_, good_;
};

TempDir *Inspect::dir_;
std::vector<uint8_t> Inspect::kernel_, Inspect::good_;

TEST_F(Inspect, AcceptsWhatThePackerWrote) {
  zimg::ImageFacts f;
  std::string error;
  ASSERT_TRUE(zimg::image_check(good_.data(), good_.size(), &f, &error)) << error;
  // Both expected values come from the setup: the size of the kernel packed there and the 0x10000
  // given as --code-size.
  EXPECT_EQ(f.unpacked_size, kernel_.size());
  EXPECT_TRUE(f.code_size_found);
  EXPECT_EQ(f.kernel_code_size, 0x10000u);
}

// One overwrite of a good image: the low `width` bytes of `value`, low byte first, and the name
// the resulting error has to begin with.
struct Damage {
  const char *field;  // what the error must name
  size_t offset;      // 0 past the headers: relative to the payload (see below)
  uint32_t value;
  int width;
};

TEST_F(Inspect, NamesTheDamagedField) {
  // Several rows change a byte inside a field and not its first, such as 0x07 for the kind_tag
  // that starts at 0x04, or 0x37 as well as 0x18 for codec_name, so a comparison that stops early
  // is caught.
  const Damage damages[] = {
      {"e_magic", 0x00, 'Z', 1},
      {"bytes after e_magic", 0x02, 1, 1},
      {"kind_tag", 0x07, 'x', 1},
      {"header_spare", 0x14, 1, 4},
      {"codec_name", 0x18, 'Z', 1},
      {"codec_name", 0x37, '!', 1},
      {"e_lfanew", 0x3c, 0x80, 4},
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
    // For Machine this writes 0x64 at 0x44 and 0x86 at 0x45.
    for (int i = 0; i < d.width; i++) f[d.offset + i] = uint8_t(d.value >> (8 * i));
    std::string error = check(f);
    // rfind from position 0 matches a prefix only. A plain find would let ".text Characteristics"
    // pass for "Characteristics".
    EXPECT_EQ(error.rfind(d.field, 0), 0u) << error;
  }
}

TEST_F(Inspect, NamesPayloadDamage) {
  struct Case {
    const char *says;
    void (*apply)(std::vector<uint8_t> &f);
  };
  // The values near 2^32 test the range checks against wrapping: in 32 bits, offset 0xfffffff8
  // plus a length of 0x1000 gives 0xff8, which would look like a place inside the file.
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
  // The lambdas capture nothing, so they convert to plain function pointers; they reach the
  // payload through the fixture's static helpers.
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
  f[0x45] = 0x86;  // Machine, earlier in the file
  f[0x04] = 'Z';   // kind_tag, earlier still
  EXPECT_EQ(check(f).rfind("kind_tag", 0), 0u) << check(f);
  // With kind_tag repaired, Machine at 0x45 is the next wrong byte in the file and must be named
  // ahead of Subsystem at 0x9c, although Subsystem was damaged first.
  f[0x04] = 'z';
  EXPECT_EQ(check(f).rfind("Machine", 0), 0u) << check(f);
}

TEST_F(Inspect, TruncatedFilesAreRefused) {
  const size_t end = good_.size();
  // The sizes sit on either side of structure ends: 0x40 ends the DOS header, and 0x148 ends the
  // section table, which is two 40-byte entries from 0xf8. Three bytes of payload cut the frame
  // within its first four bytes, and end - 1 lacks just the last byte.
  for (size_t size :
       {size_t(0), size_t(1), size_t(0x3f), size_t(0x40), size_t(0x147), size_t(0x148),
        size_t(0x1000), size_t(payload_offset() + 3), end / 2, end - 1}) {
    SCOPED_TRACE(size);
    // A copy of exactly this size, so that any read past it is a read past the allocation.
    std::vector<uint8_t> f(good_.begin(), good_.begin() + long(size));
    f.shrink_to_fit();
    // Which message comes out depends on where the cut falls, so the test asks only that there is
    // one.
    EXPECT_NE(check(f), "");
  }
}

TEST_F(Inspect, CommandStatusesAndExtraction) {
  std::vector<uint8_t> bad_header = good_;
  bad_header[0x04] = 'Z';
  write_bytes(*dir_ / "bad_header.efi", bad_header);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *says;  // in the one-line error; nullptr for success
  };
  // "kernel" and "good.efi" are left there by SetUpTestSuite; "k1" is created by the first case
  // and compared after the loop.
  const std::string d = dir_->path().string() + "/";
  const Case cases[] = {
      {"good image", {"inspect", d + "good.efi", "--extract", d + "k1"}, 0, nullptr},
      {"bad header", {"inspect", d + "bad_header.efi"}, 1, "bad_header.efi: kind_tag"},
      {"missing file", {"inspect", d + "none.efi"}, 1, "cannot read"},
      {"not an image", {"inspect", d + "kernel"}, 1, "kernel is not a zimg image"},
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
    // The one-line rule is applied to failed work only; a command line error, status 2, may print
    // more here.
    if (c.status == 1) EXPECT_EQ(count_lines(r.err), 1u) << r.err;
  }
  EXPECT_EQ(read_bytes(*dir_ / "k1"), kernel_);
}

// A file without the ZimgHeader's magic or the PE signature is not taken for a damaged image:
// no field of it is compared.
TEST_F(Inspect, AFileThatIsNotAZimgImageIsToldSo) {
  // Its PE header is at 0x80, while a zimg image has it at 0x40. The fields set below follow from
  // that: Machine at 0x84, the optional header at 0x98 and Subsystem 68 bytes into it.
  std::vector<uint8_t> foreign(0x200, 0);  // a PE32+ EFI application of another maker
  foreign[0] = 'M';
  foreign[1] = 'Z';
  put32(foreign, 0x3c, 0x80);
  // The count is explicit because the signature ends in two zero bytes, which a string function
  // would not copy.
  std::memcpy(&foreign[0x80], "PE\0\0", 4);
  put16(foreign, 0x84, 0xaa64);
  put16(foreign, 0x94, 0xf0);
  put16(foreign, 0x96, 0x22);
  put16(foreign, 0x98, 0x20b);
  put16(foreign, 0x98 + 68, 10);
  std::vector<uint8_t> noise(0x1000), magic = good_, signature = good_;
  std::mt19937 rng(5);
  for (uint8_t &b : noise) b = uint8_t(rng());
  // One changed byte in each copy: the first of the magic at 0x38, and the third of the signature
  // "PE\0\0", which starts at 0x40. The rest stays a good image, so nothing else can cause the
  // refusal.
  magic[0x38] ^= 1;
  signature[0x42] = 1;
  struct Case {
    const char *name;
    std::vector<uint8_t> file;
  };
  // The "short" file ends at 0x43, one byte before the signature is complete.
  const Case cases[] = {
      {"foreign", foreign},
      {"noise", noise},
      {"empty", {}},
      {"magic", magic},
      {"signature", signature},
      {"short", std::vector<uint8_t>(good_.begin(), good_.begin() + 0x43)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (*dir_ / c.name).string();
    write_bytes(path, c.file);
    Outcome r = run({ZIMG, "inspect", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Compared whole, so that a field name or a second line in the message would fail the test.
    EXPECT_EQ(r.err, "zimg: error: " + path + " is not a zimg image\n");
  }
}

// The whole frame is decoded every time, extracted or not: its checksum, and the trailer's
// size against what it yields. The stub would boot a frame that yields less; inspect judges
// what zimg makes.
TEST_F(Inspect, DecodesThePayloadWhole) {
  const std::string k = std::to_string(kernel_.size());
  const uint32_t trailer = payload_offset() + payload_length();
  std::vector<uint8_t> middle = good_, longer = good_, just_longer = good_, shorter = good_,
                       checksum = good_;
  // These damaged copies keep their CheckSum as packed, and still the decoder's complaint is
  // expected: an unsigned image as packed carries no sum that would catch the change first.
  for (size_t i = 0; i < 4; i++) middle[payload_offset() + payload_length() / 2 + i] ^= 0x5a;
  // With a kernel of 196685 bytes the three trailers say 262221, 196686 and 196684. Being off by
  // one in either direction must be refused just like a large difference.
  put32(longer, trailer, uint32_t(kernel_.size() + 0x10000));
  put32(just_longer, trailer, uint32_t(kernel_.size() + 1));
  put32(shorter, trailer, uint32_t(kernel_.size() - 1));
  // The byte before the trailer is the frame's last and belongs to its content checksum, so the
  // data ahead of it is intact and the error appears only once the frame has been decoded to its
  // end.
  checksum[trailer - 1] ^= 0x10;
  const std::string decodes = "the payload decodes to " + k + " bytes, the trailer says ";
  expect_verdict("unchanged", good_, "", "signed: no\ncertificate table: 0 bytes\n");
  expect_verdict("middle", middle, "the payload does not decode: ");
  expect_verdict("longer", longer, decodes + std::to_string(kernel_.size() + 0x10000));
  expect_verdict("just longer", just_longer, decodes + std::to_string(kernel_.size() + 1));
  expect_verdict("shorter", shorter, decodes + std::to_string(kernel_.size() - 1));
  expect_verdict("checksum", checksum, "the payload does not decode: ");
}

// Without --extract, the frame passes through a small buffer: a kernel of 128 MiB costs the
// inspection far less memory than itself.
TEST_F(Inspect, DecodesWithoutHoldingTheKernel) {
  constexpr uint64_t KERNEL = 128ull << 20;
  TempDir tmp;
  write_bytes(tmp / "kernel", {});
  // Growing an empty file gives 128 MiB of zeros without the test holding them in memory. They
  // also compress to very little, so the size of the image hardly counts in the measurement.
  std::filesystem::resize_file(tmp / "kernel", KERNEL);
  Outcome p = run({ZIMG, "pack", "--kernel", (tmp / "kernel").string(), "-o",
                   (tmp / "big.efi").string(), "--code-size", "0x10000", "--level", "1",
                   "--stub-dir", ZIMG_TEST_STUB_DIR});
  ASSERT_EQ(p.status, 0) << p.err;
  // start() and not run(), because run() reaps the process itself and its resource usage would be
  // lost.
  pid_t pid = start({ZIMG, "inspect", (tmp / "big.efi").string()}, {}, (tmp / "out").string(),
                    (tmp / "err").string());
  // Must stop the test on failure: wait4 with -1 would wait for any child instead.
  ASSERT_GT(pid, 0);
  int status = 0;
  struct rusage usage = {};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(tmp / "err");
  EXPECT_NE(slurp(tmp / "out").find("unpacked size: 0x8000000"), std::string::npos);
  // Linux gives ru_maxrss in KiB, hence the factor. The limit is 32 MiB, or 32768 KiB.
  EXPECT_LT(uint64_t(usage.ru_maxrss) * 1024, KERNEL / 4);
}

// A signed image carries what sbsign adds, and only that: certificates after .data, a table
// that ends the file, and the file's PE checksum or none.
TEST_F(Inspect, AcceptsExactlyWhatSigningChanges) {
  const std::string key = (*dir_ / "key").string(), cert = (*dir_ / "cert").string();
  const std::string good = (*dir_ / "good.efi").string(), once = (*dir_ / "signed1").string(),
                    twice = (*dir_ / "signed2").string();
  Outcome made = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                      "/CN=test", "-days", "1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.status, 0) << made.err;
  // The second round signs the output of the first, which yields a file with two certificates.
  for (const auto &[from, to] : {std::pair{good, once}, std::pair{once, twice}}) {
    Outcome s = run({"sbsign", "--key", key, "--cert", cert, "--output", to, from});
    ASSERT_EQ(s.status, 0) << s.err;
  }
  const std::vector<uint8_t> image = read_bytes(once);
  const uint32_t table = cert_table(image), size = cert_size(image);
  // The cases below build on these two facts: the table starts where the unsigned image ended, and
  // it reaches the end of the file.
  ASSERT_EQ(table, good_.size());
  ASSERT_EQ(image.size(), table + size);
  struct Case {
    const char *name;
    void (*apply)(std::vector<uint8_t> &f);
    bool reseal;       // CheckSum recomputed after the change
    std::string says;  // the refusal; empty for a pass
  };
  // Most cases are resealed because a stale CheckSum would be reported in place of the intended
  // fault, as "frame" and "frame resealed" show for the same flipped bit. A CheckSum of 0 counts
  // as none and passes. Within a certificate, dwLength is at 0, wRevision at 4 and
  // wCertificateType at 6. Moving the table by 4 breaks the alignment rule; moving it by 8 keeps
  // that rule and so reaches the one about the gap.
  const Case cases[] = {
      {"signed", [](std::vector<uint8_t> &) {}, false, ""},
      {"no checksum", [](std::vector<uint8_t> &f) { put32(f, 0x98, 0); }, false, ""},
      {"checksum", [](std::vector<uint8_t> &f) { f[0x98] ^= 0x01; }, false, "CheckSum (at 0x98)"},
      {"frame", [](std::vector<uint8_t> &f) { f[payload_offset() + 0x100] ^= 1; }, false,
       "CheckSum (at 0x98)"},
      {"frame resealed", [](std::vector<uint8_t> &f) { f[payload_offset() + 0x100] ^= 1; }, true,
       "the payload does not decode: "},
      {"revision", [](std::vector<uint8_t> &f) { put16(f, cert_table(f) + 4, 0x0100); }, true,
       "certificate wRevision"},
      {"type", [](std::vector<uint8_t> &f) { put16(f, cert_table(f) + 6, 0x0001); }, true,
       "certificate wCertificateType"},
      {"length past the table",
       [](std::vector<uint8_t> &f) { put32(f, cert_table(f), cert_size(f) + 1); }, true,
       "certificate dwLength"},
      {"length inside its header", [](std::vector<uint8_t> &f) { put32(f, cert_table(f), 4); },
       true, "certificate dwLength"},
      {"padding",
       [](std::vector<uint8_t> &f) {
         // Certificates are padded to multiples of 8, so in a table of 1480 bytes a length of 1479
         // still fills it and turns the last byte into padding, which must be zero.
         put32(f, cert_table(f), cert_size(f) - 1);
         f.back() = 1;
       },
       true, "padding after a certificate"},
      {"unaligned", [](std::vector<uint8_t> &f) { move_table(f, 4); }, true,
       "are not both multiples of 8"},
      {"after a gap", [](std::vector<uint8_t> &f) { move_table(f, 8); }, true,
       "is not the end of .data's raw data"},
      {"inside .data", [](std::vector<uint8_t> &f) { put32(f, 0xe8, cert_table(f) - 0x200); },
       true, "is not the end of .data's raw data"},
      {"empty table", [](std::vector<uint8_t> &f) { put32(f, 0xec, 0); }, true,
       "with no certificates"},
      {"bytes after the table", [](std::vector<uint8_t> &f) { f.resize(f.size() + 8); }, true,
       "file size"},
  };
  const std::string report = "signed: yes, 1 certificate\ncertificate table: " +
                             std::to_string(size) + " bytes\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = image;
    c.apply(f);
    if (c.reseal) reseal(f);
    // The prefix keeps these files apart from those of DecodesThePayloadWhole, which also has a
    // "checksum".
    expect_verdict(std::string("signed ") + c.name, f, c.says, report);
  }
  // A correct CheckSum is accepted without a signature too; NamesTheDamagedField covers the wrong
  // one, 0x1234.
  std::vector<uint8_t> unsigned_sealed = good_;
  reseal(unsigned_sealed);
  expect_verdict("unsigned with a checksum", unsigned_sealed, "", "signed: no\n");
  // The table starts at the end of the unsigned image, so its expected size is whatever the two
  // signings added to the file.
  expect_verdict("signed twice", read_bytes(twice), "",
                 "signed: yes, 2 certificates\ncertificate table: " +
                     std::to_string(read_bytes(twice).size() - good_.size()) + " bytes\n");
}

}  // namespace
