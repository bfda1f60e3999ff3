// The real stub (the target build's stub directory): an image packed around it passes the
// inspector and the link check, unpacks to its kernel, and the stub stays small.
#include <gtest/gtest.h>

#include "tests/image/image_tools.h"
#include "tools/zimg/image_format.h"

namespace {

using namespace imagetest;

const std::string STUB = ZIMG_REAL_STUB_DIR;
constexpr uint32_t STUB_TEXT_LIMIT = 100 * 1024;

TEST(RealStub, PacksInspectsAndStaysUnderTheSizeLimit) {
  if (!std::filesystem::exists(STUB + "/libzimg_stub.a"))
    GTEST_SKIP() << "no target build at " << STUB;
  TempDir dir;
  std::vector<uint8_t> kernel = test_kernel(0x40000, 5);
  write_bytes(dir / "kernel", kernel);
  Outcome p = run({ZIMG_TOOL, "pack", "--kernel", (dir / "kernel").string(), "-o",
                   (dir / "zimg.efi").string(), "--code-size", "0x20000", "--stub-dir", STUB});
  ASSERT_EQ(p.status, 0) << p.err;
  Outcome i = run(
      {ZIMG_TOOL, "inspect", (dir / "zimg.efi").string(), "--extract", (dir / "back").string()});
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_EQ(read_bytes(dir / "back"), kernel);

  std::vector<uint8_t> image = read_bytes(dir / "zimg.efi");
  zimg::ImageFacts facts;
  std::string error;
  ASSERT_TRUE(zimg::image_check(image.data(), image.size(), &facts, &error)) << error;
  EXPECT_EQ(facts.kernel_code_size, 0x20000u);
  EXPECT_LE(facts.stub_text_size, STUB_TEXT_LIMIT) << i.out;
  std::cout << "stub .text without payload: " << facts.stub_text_size << " bytes, .data "
            << facts.data.raw_size << " bytes in the file\n";
}

}  // namespace
