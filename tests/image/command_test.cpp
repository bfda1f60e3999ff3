// zimg's own conventions: asked for help it prints the usage on standard output and succeeds;
// a command line it cannot use is one line on standard error and status 2, work that fails is
// status 1, and no output ever replaces the input it is made from.
#include <gtest/gtest.h>

#include "tests/image/image_tools.h"

namespace {

using namespace imagetest;

TEST(Command, HelpIsTheUsageOnStandardOutput) {
  const std::vector<std::vector<std::string>> asks = {
      {"--help"},
      {"-h"},
      {"pack", "--help"},
      {"inspect", "-h"},
      {"pack", "--kernel", "k", "-o", "x", "--help"},
      {"pack", "--level", "99", "-h"},
      {"inspect", "image.efi", "--extract", "out", "--help"}};
  for (const auto &ask : asks) {
    SCOPED_TRACE(ask.back() + " after " + std::to_string(ask.size() - 1) + " words");
    std::vector<std::string> argv = {ZIMG_TOOL};
    argv.insert(argv.end(), ask.begin(), ask.end());
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: zimg pack --kernel FILE -o OUT", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n       zimg inspect FILE [--extract OUT]\n"), std::string::npos);
  }
}

TEST(Command, AnUnusableCommandLineIsOneLineAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  };
  const Case cases[] = {
      {{}, "no command"},
      {{"unpack"}, "unknown command unpack"},
      {{"--kernel", "k"}, "unknown command --kernel"},
      {{"pack", "--kernel"}, "--kernel needs a value"},
      {{"inspect"}, "needs an image"},
      {{"pack", "--kernel", "k", "-o", "x", "--fast"}, "unknown option --fast"},
      {{"pack", "--kernel", "k", "stray", "-o", "x"}, "unexpected argument stray"},
      {{"inspect", "image.efi", "--fast"}, "unknown option --fast"},
      {{"inspect", "image.efi", "other.efi"}, "unexpected argument other.efi"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {ZIMG_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    expect_command_line_error(run(argv), c.says);
  }
}

TEST(Command, WorkThatFailsIsOneLineAndStatus1) {
  TempDir dir;
  write_bytes(dir / "junk.efi", {'M', 'Z'});
  const std::string missing = (dir / "none").string(), junk = (dir / "junk.efi").string();
  expect_refusal(run({ZIMG_TOOL, "inspect", missing}), 1, "cannot read");
  expect_refusal(run({ZIMG_TOOL, "inspect", junk}), 1, junk);
  expect_refusal(run({ZIMG_TOOL, "pack", "--kernel", missing, "-o", (dir / "out").string(),
                      "--code-size", "0x10000", "--stub-dir", ZIMG_TEST_STUB_DIR}),
                 1, "cannot read");
}

// Packing a kernel onto itself, or extracting an image onto itself, would lose the very file
// the command reads, under any name that leads to it.
TEST(Command, AnOutputThatIsItsOwnInputIsRefused) {
  TempDir dir;
  const std::vector<uint8_t> original = test_kernel(0x20000);
  write_bytes(dir / "input", original);
  fs::create_hard_link(dir / "input", dir / "hard");
  fs::create_symlink(dir / "input", dir / "soft");
  const std::string input = (dir / "input").string();
  for (const char *name : {"input", "hard", "soft"}) {
    SCOPED_TRACE(name);
    const std::string out = (dir / name).string();
    expect_command_line_error(run({ZIMG_TOOL, "pack", "--kernel", input, "-o", out, "--code-size",
                                   "0x10000", "--stub-dir", ZIMG_TEST_STUB_DIR}),
                              "is the kernel itself");
    expect_command_line_error(run({ZIMG_TOOL, "inspect", input, "--extract", out}),
                              "is the image itself");
    EXPECT_EQ(read_bytes(dir / "input"), original);
    EXPECT_TRUE(fs::is_symlink(dir / "soft"));
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"hard", "input", "soft"}));
}

}  // namespace
