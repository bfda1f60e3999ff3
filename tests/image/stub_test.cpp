// The real stub (the target build's stub directory): an image packed around it passes the
// inspector and the link check, unpacks to its kernel, and the stub stays small; and the link
// check accepts it wherever the payload's length puts the GOT relative to the code's pages.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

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

// The GOT and the read-only data follow the payload, so its length decides where they sit
// against the code's pages. Incompressible kernels whose lengths step by 8 bytes give payloads
// that do the same, and 512 of them cover every 8-byte position in a 4 KiB page.
TEST(RealStub, AcceptsEveryPayloadLengthAcrossAPage) {
  if (!std::filesystem::exists(STUB + "/libzimg_stub.a"))
    GTEST_SKIP() << "no target build at " << STUB;
  constexpr size_t FIRST = 0x10000, STEP = 8, COUNT = 4096 / STEP;
  TempDir dir;
  std::vector<uint8_t> noise(FIRST + STEP * COUNT);
  std::mt19937 rng(14);
  for (uint8_t &b : noise) b = uint8_t(rng());
  std::vector<std::string> errors(COUNT);
  std::vector<uint32_t> ends(COUNT);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < COUNT;) {
      std::string kernel = (dir / ("k" + std::to_string(i))).string(), out = kernel + ".efi";
      write_bytes(kernel, std::vector<uint8_t>(noise.begin(), noise.begin() + FIRST + STEP * i));
      Outcome p = run({ZIMG_TOOL, "pack", "--kernel", kernel, "-o", out, "--code-size", "0x10000",
                       "--level", "1", "--stub-dir", STUB});
      std::vector<uint8_t> image = read_bytes(out);
      zimg::ImageFacts facts;
      if (p.status != 0)
        errors[i] = p.err;
      else if (!zimg::image_check(image.data(), image.size(), &facts, &errors[i]))
        errors[i] = "inspect: " + errors[i];
      else
        ends[i] = facts.payload_offset + facts.payload_length;
      std::filesystem::remove(kernel);
      std::filesystem::remove(out);
    }
  };
  std::vector<std::thread> threads(std::max(2u, std::thread::hardware_concurrency()));
  for (std::thread &t : threads) t = std::thread(worker);
  for (std::thread &t : threads) t.join();
  std::set<uint32_t> positions;
  for (size_t i = 0; i < COUNT; i++) {
    EXPECT_EQ(errors[i], "") << "kernel of " << FIRST + STEP * i << " bytes";
    positions.insert(ends[i] % 4096 / STEP);
  }
  EXPECT_EQ(positions.size(), COUNT) << "the payload's end did not visit every place in a page";
}

}  // namespace
