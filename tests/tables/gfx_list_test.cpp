// The graphics mode list as the user sees it, and the key wait after it: its event order, the
// timer it sets, what it closes, and the fixed pause when no key can be read.
#include "tables/gfx_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "tables/display.h"
#include "tests/fakefw/fake_conin.h"
#include "tests/fakefw/fake_gop.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;
using fakefw::FakeConIn;
using fakefw::FakeFirmware;
using fakefw::FakeGop;
using fakefw::FakeGopMode;
using fakefw::gop_mode;

// Microseconds, the unit of now_us() and of the first argument of conin_wait_key, so 10 * SECOND
// is 10,000,000.
constexpr uint64_t SECOND = 1000000;
constexpr EFI_INPUT_KEY KEY = {0, u'x'};
constexpr const char *PROMPT = "\r\nPress any key to continue (or wait 10 seconds)\r\n";
constexpr const char *LEGEND = "  * = current mode\r\n  - = unusable mode\r\n";

// Member order matters: conin takes fw, so fw is built before it and destroyed after it. The
// constructor body runs once all members exist, so the table it makes current belongs to a
// finished fake.
struct Rig {
  Rig() { fw.install_as_current_table(); }
  fakefw::LoaderOptionsGuard options;
  FakeFirmware fw;
  FakeConIn conin{fw};
};

// ---- the list --------------------------------------------------------------------------------

TEST(GfxListModes, PrintsEveryQueryableModeThenWaitsForAKey) {
  Rig r;
  // A failed query hides the mode's line but not its number: four modes give the range 0-3, yet
  // only modes 0 to 2 are printed.
  FakeGopMode unqueryable = gop_mode(1280, 1024, 0);
  unqueryable.query_status = EFI_DEVICE_ERROR;
  FakeGop gop(r.fw,
              {gop_mode(640, 480, PixelRedGreenBlueReserved8BitPerColor),
               gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor),
               gop_mode(1024, 768, PixelBltOnly), unqueryable},
              1);
  // The key comes 3 seconds into fake time, so the clock tells a wait ended by the key from one
  // that ran the full 10 seconds.
  r.conin.press(KEY, 3 * SECOND);
  gfx_list_modes(gop.protocol());
  EXPECT_EQ(r.fw.conout_text(), std::string("Available graphics modes are 0-3\r\n") + LEGEND +
                                    "Mode   0   : Resolution 640x480-rgb\r\n"
                                    "Mode   1 * : Resolution 800x600-bgr\r\n"
                                    "Mode   2  -: Resolution 1024x768-blt\r\n" +
                                    PROMPT);
  EXPECT_EQ(r.fw.now_us(), 3 * SECOND) << "the key ends the wait";
  EXPECT_EQ(r.conin.keys_read(), 1u);
  EXPECT_TRUE(gop.set_modes().empty()) << "listing changes no mode";
  EXPECT_EQ(gop.current_mode(), 1u);
  EXPECT_TRUE(r.fw.outstanding().empty()) << r.fw.describe_outstanding();
  EXPECT_EQ(r.conin.open_events(), 0u);
}

// The number after the dash is the count of bits the masks cover: 5 + 6 + 5 gives 16, and four
// masks of 8 bits give 32. Empty masks leave the dash with nothing behind it. Formats 7 and -1
// both print xxx, but only 7 gets the unusable mark.
TEST(GfxListModes, NamesFormatsAndShowsBitMaskDepths) {
  struct Case {
    FakeGopMode mode;
    const char *line;
  } cases[] = {
      {gop_mode(1024, 768, PixelBitMask, 1024, {0xf800, 0x07e0, 0x001f, 0}),
       "Mode   0   : Resolution 1024x768-16\r\n"},
      {gop_mode(1024, 768, PixelBitMask, 1024, {0xff0000, 0xff00, 0xff, 0xff000000}),
       "Mode   0   : Resolution 1024x768-32\r\n"},
      {gop_mode(320, 200, PixelBitMask, 320, {0, 0, 0, 0}), "Mode   0   : Resolution 320x200-\r\n"},
      {gop_mode(640, 480, 7), "Mode   0  -: Resolution 640x480-xxx\r\n"},
      {gop_mode(640, 480, -1), "Mode   0   : Resolution 640x480-xxx\r\n"},  // usable, unnamed
  };
  for (const Case &c : cases) {
    Rig r;
    FakeGop gop(r.fw, {c.mode}, 5);  // no mode is current
    r.conin.press(KEY);
    gfx_list_modes(gop.protocol());
    EXPECT_EQ(r.fw.conout_text(),
              std::string("Available graphics modes are 0-0\r\n") + LEGEND + c.line + PROMPT);
  }
}

// The list and the prompt must appear at either threshold; only the error line depends on it. A
// wait that runs out is no error, so its tail is empty even at the default threshold.
TEST(GfxListModes, QuietHidesOnlyTheKeyError) {
  struct Case {
    const char *name;
    int32_t threshold;
    bool timeout;  // a working wait that runs out instead of no ConIn
    const char *tail;
  } cases[] = {
      {"no ConIn", THRESHOLD_DEFAULT, false,
       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"},
      {"no ConIn, quiet", THRESHOLD_QUIET, false, ""},
      {"nobody presses a key", THRESHOLD_DEFAULT, true, ""},
  };
  for (const Case &c : cases) {
    Rig r;
    log_threshold = c.threshold;
    FakeGop gop(r.fw, {gop_mode(640, 480, 0)}, 0);
    // Without ConIn the wait fails at once, so the 10 seconds have to come from Stall. A wait that
    // runs out has already spent them, and a Stall on top would make 20.
    if (!c.timeout) r.fw.system_table()->ConIn = nullptr;
    gfx_list_modes(gop.protocol());
    EXPECT_EQ(r.fw.conout_text(), std::string("Available graphics modes are 0-0\r\n") + LEGEND +
                                      "Mode   0 * : Resolution 640x480-rgb\r\n" + PROMPT + c.tail)
        << c.name;
    EXPECT_EQ(r.fw.now_us(), 10 * SECOND) << c.name;
    EXPECT_EQ(r.fw.count("Stall"), c.timeout ? 0u : 1u) << c.name;
    EXPECT_EQ(r.conin.open_events(), 0u) << c.name;
  }
}

// ---- the key wait ----------------------------------------------------------------------------

TEST(ConinWaitKey, WaitsOnTheKeyFirstThenTheTimer) {
  Rig r;
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(conin_wait_key(10 * SECOND, &key), EFI_TIMEOUT);
  ASSERT_EQ(r.conin.created().size(), 1u);
  EXPECT_EQ(r.conin.created()[0].type, EVT_TIMER);
  EXPECT_EQ(r.conin.created()[0].tpl, 0u);
  EXPECT_EQ(r.conin.created()[0].notify, nullptr);
  ASSERT_EQ(r.conin.timers_set().size(), 1u);
  EXPECT_EQ(r.conin.timers_set()[0].type, TimerRelative);
  // 10 seconds are 10,000,000 microseconds, and ten units of 100 ns make one microsecond, hence
  // 100,000,000.
  EXPECT_EQ(r.conin.timers_set()[0].units, 100000000u) << "100 ns units";
  ASSERT_EQ(r.conin.waits().size(), 1u);
  // WaitForEvent checks its events in array order and reports the first signaled one, so the key
  // has to stand before the timer for a pending key to win.
  EXPECT_EQ(r.conin.waits()[0],
            (std::vector<EFI_EVENT>{r.conin.key_event(), r.conin.timers_set()[0].event}));
  EXPECT_EQ(r.fw.now_us(), 10 * SECOND);
  EXPECT_EQ(r.conin.open_events(), 0u);
  EXPECT_EQ(r.fw.count("ReadKeyStroke"), 0u);
}

// In the second case both events are ready at time 0, so only their order in the wait decides.
TEST(ConinWaitKey, APendingKeyWinsEvenOverAnExpiredTimer) {
  struct Case {
    const char *name;
    uint64_t wait_us, key_at_us;
    uint64_t ends_at_us;
  } cases[] = {
      {"pending at the start", 10 * SECOND, 0, 0},
      {"pending and the timer already expired", 0, 0, 0},
      {"pressed during the wait", 10 * SECOND, 4 * SECOND, 4 * SECOND},
  };
  for (const Case &c : cases) {
    Rig r;
    // Both halves differ from zero, so a half not copied into the zeroed key would show.
    r.conin.press({0x17, u'q'}, c.key_at_us);
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(conin_wait_key(c.wait_us, &key), EFI_SUCCESS) << c.name;
    EXPECT_EQ(key.ScanCode, 0x17) << c.name;
    EXPECT_EQ(key.UnicodeChar, u'q') << c.name;
    EXPECT_EQ(r.fw.now_us(), c.ends_at_us) << c.name;
    EXPECT_EQ(r.conin.open_events(), 0u) << c.name;
  }
}

// Each service fails on its first call. A failed CreateEvent leaves no event to close; from
// SetTimer on the timer event exists and has to be closed exactly once, whichever step fails.
TEST(ConinWaitKey, FailuresReturnTheirStatusAndCloseTheTimer) {
  struct Case {
    const char *service;
    size_t closes;  // CloseEvent calls expected
  } cases[] = {
      {"CreateEvent", 0},
      {"SetTimer", 1},
      {"WaitForEvent", 1},
      {"ReadKeyStroke", 1},
  };
  for (const Case &c : cases) {
    Rig r;
    r.conin.press(KEY);
    r.fw.fail_call(c.service, 1, EFI_DEVICE_ERROR);
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(conin_wait_key(SECOND, &key), EFI_DEVICE_ERROR) << c.service;
    EXPECT_EQ(r.fw.count("CloseEvent"), c.closes) << c.service;
    EXPECT_EQ(r.conin.open_events(), 0u) << c.service;
  }
  // A missing ConIn is noticed before any event is created, so this path has nothing to close.
  Rig r;
  r.fw.system_table()->ConIn = nullptr;
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(conin_wait_key(SECOND, &key), EFI_UNSUPPORTED);
  EXPECT_EQ(r.fw.count("CreateEvent"), 0u);
}

TEST(GfxListModes, AFailedWaitIsFollowedByTheFixedPause) {
  Rig r;
  FakeGop gop(r.fw, {gop_mode(640, 480, 0)}, 0);
  r.fw.fail_call("WaitForEvent", 1, EFI_DEVICE_ERROR);
  // A pending key does not shorten the pause: the clock still ends at the full 10 seconds.
  r.conin.press(KEY);
  gfx_list_modes(gop.protocol());
  EXPECT_EQ(r.fw.count("Stall"), 1u);
  EXPECT_EQ(r.fw.now_us(), 10 * SECOND);
  std::string text = r.fw.conout_text();
  std::string tail = std::string(PROMPT) +
                     "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
  // The subtraction below is unsigned; a text shorter than the tail would wrap it and make substr
  // throw, so the test stops here instead.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
