// Running the tools: how each one ended is what the pack hears, and one zimg runs any number of
// them one after another.
#include "tools/zimg/spawn.h"

#include <gtest/gtest.h>

#include "tests/image/image_tools.h"

namespace {

using namespace imagetest;

TEST(Spawn, HowAToolEndedIsItsVerdict) {
  struct Case {
    const char *script;  // for sh -c
    bool ok;
    const char *says;
  };
  const Case cases[] = {
      {"exit 0", true, ""},
      {"echo; echo 'out of luck'; exit 3", false, "sh failed (exit status 3): out of luck"},
      {"ulimit -c 0; kill -ABRT $$", false, "sh failed (signal 6, Aborted)"},
      {"kill -KILL $$", false, "sh failed (signal 9, Killed)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    std::string error;
    EXPECT_EQ(zimg::spawn_run({"sh", "-c", c.script}, {dir.path(), dir / "log"}, &error), c.ok);
    EXPECT_EQ(error, c.says);
  }
}

// The tracking of running tools has a few slots; each tool must give its slot back.
TEST(Spawn, ToolsRunOneAfterAnotherWithoutEnd) {
  TempDir dir;
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    std::string error;
    // Each runs in zimg's private folder, named as its TMPDIR.
    EXPECT_TRUE(zimg::spawn_run({"sh", "-c", "test \"$TMPDIR\" = \"$0\"", dir.path().string()},
                                {dir.path(), dir / "log"}, &error))
        << error;
  }
}

}  // namespace
