// zimg's inputs: a file is sized when it is opened, but what is read is the whole file as it is
// by then, up to the caller's bound.
#include "tools/zimg/files.h"

#include <gtest/gtest.h>

#include "tests/image/image_tools.h"

namespace {

using namespace imagetest;

TEST(InputFile, AFileThatGrowsAfterItsSizingIsReadWhole) {
  struct Case {
    const char *name;
    uint64_t limit;
    bool whole;  // else refused for growing past the limit
  };
  const Case cases[] = {
      {"within the bound", 1 << 20, true},
      {"past the bound", 0x10000 + 100, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<uint8_t> first = test_kernel(0x10000, 1), more = test_kernel(0x9000, 2);
    write_bytes(dir / "kernel", first);
    zimg::InputFile in;
    std::string error;
    ASSERT_TRUE(in.open((dir / "kernel").string(), &error)) << error;
    EXPECT_EQ(in.size(), first.size());
    std::vector<uint8_t> grown = first;
    grown.insert(grown.end(), more.begin(), more.end());
    write_bytes(dir / "kernel", grown);
    std::vector<uint8_t> read;
    EXPECT_EQ(in.read(&read, c.limit, &error), c.whole) << error;
    if (c.whole)
      EXPECT_TRUE(read == grown) << read.size() << " bytes read of " << grown.size();
    else
      EXPECT_NE(error.find("grew past " + std::to_string(c.limit) + " bytes"), std::string::npos)
          << error;
  }
}

}  // namespace
