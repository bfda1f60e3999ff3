// zimg's own conventions: asked for help it prints the usage on standard output and succeeds;
// a command line it cannot use is one line on standard error and status 2.
#include <gtest/gtest.h>

#include "tests/image/image_tools.h"

namespace {

using namespace imagetest;

TEST(Command, HelpIsTheUsageOnStandardOutput) {
  const std::vector<std::vector<std::string>> asks = {
      {"--help"}, {"-h"}, {"pack", "--help"}, {"inspect", "-h"}};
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
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {ZIMG_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    expect_command_line_error(run(argv), c.says);
  }
}

}  // namespace
