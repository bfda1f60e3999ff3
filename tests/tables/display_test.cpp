// The display-information table: its life cycle, which graphics output is described, the mode
// step of each graphics request, and the table's bytes as the kernel reads them.
#include "tables/display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "tests/fakefw/fake_gop.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;
using fakefw::FakeFirmware;
using fakefw::FakeGop;
using fakefw::FakeGopMode;
using fakefw::gop_mode;
using fakefw::operator==;

// These are held as signed integers, so that a row can mix them with formats outside the
// enumeration, such as the 7 and the -5 used below.
constexpr int32_t RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr int32_t BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr int32_t MASK = PixelBitMask;
constexpr int32_t BLT = PixelBltOnly;
// The masks stand in the order red, green, blue, reserved. A mask's lowest set bit gives the
// position and its run of set bits the size: 0x07e0 covers bits 5 to 10, so the 565 row of the
// byte test expects size 6 at 0x28 and position 5 at 0x29.
constexpr EFI_PIXEL_BITMASK MASK_565 = {0xf800, 0x07e0, 0x001f, 0};
// With no reserved bits this counts as 24 bits a pixel, where MASK_8888 counts as 32. The depth
// rows of the resolution predicate and the depth tie of the auto request turn on that difference.
constexpr EFI_PIXEL_BITMASK MASK_888 = {0xff0000, 0x00ff00, 0x0000ff, 0};
constexpr EFI_PIXEL_BITMASK MASK_8888 = {0xff0000, 0x00ff00, 0x0000ff, 0xff000000};

// Reads a little-endian field byte by byte, so neither the host's byte order nor alignment
// matters: the four-byte field at 0x36 is not on a four-byte boundary. The width must be at most
// 4, the size of the result.
uint32_t le(const uint8_t *t, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint32_t{t[at + i]} << (8 * i);
  return v;
}

// Works on its own copy of the mode. Giving each output a different base lets a test tell from the
// table which output was described.
FakeGopMode at_base(FakeGopMode m, uint64_t base) {
  m.framebuffer = base;
  return m;
}

// One firmware with its graphics outputs, and the table as the hand-over creates it.
struct Rig {
  // The functions under test take no firmware argument, so the fake has to be made current before
  // the first of them is called.
  Rig() { fw.install_as_current_table(); }

  // The vector holds pointers, so the returned reference stays good when later outputs make the
  // vector grow.
  FakeGop &add_gop(std::vector<FakeGopMode> modes, uint32_t current, bool console = false) {
    gops.push_back(std::make_unique<FakeGop>(fw, std::move(modes), current, console));
    return *gops.back();
  }

  // The hand-over's order: create, then configure when a table came back.
  EFI_STATUS configure() {
    // EXPECT is used because googletest's ASSERT macros cannot stand in a function that returns a
    // value. A test that has to act between the two calls, such as arming a failure, makes them
    // itself.
    table = display_info_create();
    EXPECT_NE(table, nullptr);
    return gfx_configure_output(table);
  }
  // The tests look at raw bytes rather than at the struct's fields, so that a field that moved
  // inside the struct is noticed.
  const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(table); }
  // The 64 bytes are the whole record, the same size that expect_only_table_left demands of the
  // allocation.
  bool all_zero() const {
    for (size_t i = 0; i < 64; ++i)
      if (bytes()[i] != 0) return false;
    return true;
  }

  // Only the display table may stay allocated: handle buffers and mode answers go back.
  void expect_only_table_left(const char *name = "") {
    auto left = fw.outstanding();
    // ASSERT guards the indexing below. It leaves only this helper, so the calling test goes on
    // after a failure here.
    ASSERT_EQ(left.size(), 1u) << name << "\n" << fw.describe_outstanding();
    EXPECT_EQ(left[0].address, reinterpret_cast<uint64_t>(table)) << name;
    EXPECT_EQ(left[0].type, EfiACPIReclaimMemory) << name;
    EXPECT_EQ(left[0].size, 64u) << name;
    EXPECT_TRUE(fw.faults().empty()) << name;
  }

  // Members are destroyed in reverse order of declaration, so the outputs go before the firmware
  // they were built on.
  FakeFirmware fw;
  std::vector<std::unique_ptr<FakeGop>> gops;
  DisplayInfoTable *table = nullptr;
};

// Tests here assign the globals gfx_request and log_threshold and do not put the old values back
// themselves, so each test holds an options guard for its whole length.
class DisplayTest : public ::testing::Test {
 protected:
  fakefw::LoaderOptionsGuard options;
};

// ---- life cycle ------------------------------------------------------------------------------

TEST_F(DisplayTest, CreateInstallsAZeroedReclaimableRecordAndRemoveWithdrawsIt) {
  Rig r;
  r.table = display_info_create();
  ASSERT_NE(r.table, nullptr);
  // The firmware must hold the very pointer that create returned: the later configure step fills
  // the published record in place.
  EXPECT_EQ(r.fw.table(TARPO_EFI_DISPLAY_INFO_TABLE_GUID), r.table);
  EXPECT_TRUE(r.all_zero());
  r.expect_only_table_left();

  display_info_remove(r.table);
  // The record has been given back by now, so from here on only the firmware's own lists are
  // consulted and r.table is not read again.
  EXPECT_EQ(r.fw.table(TARPO_EFI_DISPLAY_INFO_TABLE_GUID), nullptr);
  EXPECT_TRUE(r.fw.outstanding().empty()) << r.fw.describe_outstanding();
  display_info_remove(nullptr);  // nothing to withdraw
  EXPECT_TRUE(r.fw.faults().empty());
  EXPECT_EQ(r.fw.conout_text(), "");
}

TEST_F(DisplayTest, CreateFailsQuietlyAndLeavesNothing) {
  for (const char *service : {"AllocatePool", "InstallConfigurationTable"}) {
    Rig r;
    // When AllocatePool fails there is nothing to undo. When the installation fails the record
    // already exists, so the empty list of allocations shows that create gave it back.
    r.fw.fail_call(service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(display_info_create(), nullptr) << service;
    EXPECT_TRUE(r.fw.outstanding().empty()) << service << r.fw.describe_outstanding();
    EXPECT_EQ(r.fw.table(TARPO_EFI_DISPLAY_INFO_TABLE_GUID), nullptr) << service;
    EXPECT_EQ(r.fw.conout_text(), "") << service;
  }
}

// ---- which output ----------------------------------------------------------------------------

TEST_F(DisplayTest, PrefersAUsableConsoleOutputElseTheFirstUsable) {
  // Usability comes before the console: a console output that offers only block transfers loses to
  // a plain output with a framebuffer. Among equals the lower index wins.
  struct Gop {
    int32_t format;
    bool console;
  };
  struct Case {
    const char *name;
    std::vector<Gop> gops;
    int chosen;  // index, or -1 for none
  } cases[] = {
      {"console second", {{RGB, false}, {RGB, true}}, 1},
      {"no console", {{BGR, false}, {RGB, false}}, 0},
      {"console but blt-only", {{RGB, false}, {BLT, true}}, 0},
      {"first blt-only", {{BLT, false}, {MASK, false}}, 1},
      {"first console wins", {{RGB, true}, {RGB, true}}, 0},
      {"none usable", {{BLT, true}, {7, false}}, -1},
  };
  for (const Case &c : cases) {
    Rig r;
    // Output i gets its framebuffer at 0x1000000 * (i + 1), so the address read back at 0x18 names
    // the chosen one: 0x2000000 means index 1.
    for (size_t i = 0; i < c.gops.size(); ++i)
      r.add_gop({at_base(gop_mode(640, 480, c.gops[i].format, 640, MASK_888), 0x1000000 * (i + 1))},
                0, c.gops[i].console);
    EFI_STATUS st = r.configure();
    if (c.chosen < 0) {
      EXPECT_EQ(st, EFI_NOT_FOUND) << c.name;
      // Finding no output does not withdraw the table. It stays allocated and zeroed, and removing
      // it is left to the caller.
      EXPECT_TRUE(r.all_zero()) << c.name;
    } else {
      EXPECT_EQ(st, EFI_SUCCESS) << c.name;
      EXPECT_EQ(le(r.bytes(), 0x18, 4), 0x1000000u * (c.chosen + 1)) << c.name;
    }
    r.expect_only_table_left(c.name);
  }
}

TEST_F(DisplayTest, LocateFailuresAreReturnedAndTheTableIsUntouched) {
  // Both injected failures use EFI_OUT_OF_RESOURCES, but only the one from LocateHandleBuffer is
  // passed on. An output whose protocol cannot be opened is passed over, and as it is the only one
  // here, the answer becomes EFI_NOT_FOUND.
  struct Case {
    const char *name;
    bool with_gop;
    const char *service;  // failed on every call, or nullptr
    EFI_STATUS expected;
  } cases[] = {
      {"no graphics output", false, nullptr, EFI_NOT_FOUND},
      {"LocateHandleBuffer fails", true, "LocateHandleBuffer", EFI_OUT_OF_RESOURCES},
      {"protocol cannot be opened", true, "HandleProtocol", EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    Rig r;
    if (c.with_gop) r.add_gop({gop_mode(640, 480, RGB)}, 0, true);
    r.table = display_info_create();
    // The failure is armed after the table was created, so that it can only hit the configure
    // step. Occurrence 0 stands for every call, where 1 names the first.
    if (c.service) r.fw.fail_call(c.service, 0, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(gfx_configure_output(r.table), c.expected) << c.name;
    EXPECT_TRUE(r.all_zero()) << c.name;
    r.expect_only_table_left(c.name);
    EXPECT_EQ(r.fw.conout_text(), "") << c.name;
  }
}

// Without mode information there is nothing to describe: the output is passed over, and a mode
// step that leaves none fails, so that the hand-over withdraws the table instead of handing the
// kernel an all-zero display.
TEST_F(DisplayTest, AnOutputWithoutModeInformationIsNotDescribed) {
  FakeGopMode lost = gop_mode(800, 600, RGB);
  lost.loses_info = true;
  struct Case {
    const char *name;
    GfxRequest request;
    bool drop_current;
  } cases[] = {
      {"current mode without information", {}, true},
      {"the mode set leaves none", {GFX_REQUEST_MODE, 1}, false},
      {"the largest mode leaves none", {GFX_REQUEST_AUTO}, false},
  };
  for (const Case &c : cases) {
    Rig r;
    gfx_request = c.request;
    FakeGop &gop = r.add_gop({gop_mode(640, 480, RGB), lost}, 0, true);
    if (c.drop_current) gop.drop_current_info();
    EXPECT_EQ(r.configure(), EFI_NOT_FOUND) << c.name;
    EXPECT_TRUE(r.all_zero()) << c.name;
    r.expect_only_table_left(c.name);
  }
}

TEST_F(DisplayTest, ModeStepRunsWithoutATable) {
  Rig r;
  gfx_request = {GFX_REQUEST_MODE, 1};
  FakeGop &gop = r.add_gop({gop_mode(640, 480, RGB), gop_mode(800, 600, RGB)}, 0);
  // A null table skips the description but not the mode change. With no record created, any
  // allocation left below would come from the handle search or the mode query.
  EXPECT_EQ(gfx_configure_output(nullptr), EFI_SUCCESS);
  EXPECT_EQ(gop.current_mode(), 1u);
  EXPECT_TRUE(r.fw.outstanding().empty()) << r.fw.describe_outstanding();
}

// ---- the table's bytes ----------------------------------------------------------------------

TEST_F(DisplayTest, FillsEveryFieldAtItsOffsetAndNothingElse) {
  struct Field {
    size_t at, width;
    uint32_t value;
  };
  // In the first row a line is 1056 pixels of 4 bytes, 4224 bytes, because the scan line counts
  // and not the visible width of 1024; 768 lines make 3244032 bytes. In the second row the base
  // 0x1234567890 is split into 0x34567890 at 0x18 and 0x12 at 0x3a, and the value at 0x36 grows
  // from 1 to 3 to say that the upper half is used.
  struct Case {
    const char *name;
    // In the wide row a line of 20000 pixels takes 80000 bytes, which is stored as 14464; two
    // lines then give 28928 and not 160000.
    FakeGopMode mode;
    std::vector<Field> fields;  // besides the kind at 0x0f and the fixed one at 0x32
  } cases[] = {
      {"rgb below 4 GiB", at_base(gop_mode(1024, 768, RGB, 1056), 0x90001000),
       {{0x12, 2, 1024}, {0x14, 2, 768}, {0x16, 2, 32}, {0x18, 4, 0x90001000},
        {0x1c, 4, 768 * 1056 * 4}, {0x24, 2, 1056 * 4}, {0x26, 1, 8}, {0x27, 1, 0},
        {0x28, 1, 8}, {0x29, 1, 8}, {0x2a, 1, 8}, {0x2b, 1, 16}, {0x2c, 1, 8}, {0x2d, 1, 24},
        {0x36, 4, 1}, {0x3a, 4, 0}}},
      {"bgr above 4 GiB", at_base(gop_mode(800, 600, BGR), 0x1234567890ull),
       {{0x12, 2, 800}, {0x14, 2, 600}, {0x16, 2, 32}, {0x18, 4, 0x34567890},
        {0x1c, 4, 600 * 3200}, {0x24, 2, 3200}, {0x26, 1, 8}, {0x27, 1, 16}, {0x28, 1, 8},
        {0x29, 1, 8}, {0x2a, 1, 8}, {0x2b, 1, 0}, {0x2c, 1, 8}, {0x2d, 1, 24}, {0x36, 4, 3},
        {0x3a, 4, 0x12}}},
      {"565 bit masks", at_base(gop_mode(1024, 768, MASK, 1024, MASK_565), 0x40000000),
       {{0x12, 2, 1024}, {0x14, 2, 768}, {0x16, 2, 16}, {0x18, 4, 0x40000000},
        {0x1c, 4, 768 * 2048}, {0x24, 2, 2048}, {0x26, 1, 5}, {0x27, 1, 11}, {0x28, 1, 6},
        {0x29, 1, 5}, {0x2a, 1, 5}, {0x2b, 1, 0}, {0x2c, 1, 0}, {0x2d, 1, 0}, {0x36, 4, 1}}},
      // 15 bits a pixel: the line length divides the bits of a whole line, not of one pixel.
      {"555 bit masks", at_base(gop_mode(1024, 768, MASK, 1024, {0x7c00, 0x03e0, 0x001f, 0}),
                                0x40000000),
       {{0x12, 2, 1024}, {0x14, 2, 768}, {0x16, 2, 15}, {0x18, 4, 0x40000000},
        {0x1c, 4, 768 * 1920}, {0x24, 2, 1024 * 15 / 8}, {0x26, 1, 5}, {0x27, 1, 10},
        {0x28, 1, 5}, {0x29, 1, 5}, {0x2a, 1, 5}, {0x2b, 1, 0}, {0x36, 4, 1}}},
      {"unknown format read as bgr", at_base(gop_mode(640, 480, -5, 640), 0x100000),
       {{0x12, 2, 640}, {0x14, 2, 480}, {0x16, 2, 32}, {0x18, 4, 0x100000},
        {0x1c, 4, 480 * 2560}, {0x24, 2, 2560}, {0x26, 1, 8}, {0x27, 1, 16}, {0x28, 1, 8},
        {0x29, 1, 8}, {0x2a, 1, 8}, {0x2b, 1, 0}, {0x2c, 1, 8}, {0x2d, 1, 24}, {0x36, 4, 1}}},
      // 16-bit fields keep their low bits; the byte count multiplies the stored values.
      {"wide mode cut to 16 bits", at_base(gop_mode(70000, 2, RGB, 20000), 0x100000),
       {{0x12, 2, 70000 & 0xffff}, {0x14, 2, 2}, {0x16, 2, 32}, {0x18, 4, 0x100000},
        {0x1c, 4, 2 * (80000 & 0xffff)}, {0x24, 2, 80000 & 0xffff}, {0x26, 1, 8},
        {0x28, 1, 8}, {0x29, 1, 8}, {0x2a, 1, 8}, {0x2b, 1, 16}, {0x2c, 1, 8}, {0x2d, 1, 24},
        {0x36, 4, 1}}},
  };
  for (const Case &c : cases) {
    Rig r;
    r.add_gop({c.mode}, 0);
    ASSERT_EQ(r.configure(), EFI_SUCCESS) << c.name;
    std::vector<bool> listed(64, false);
    std::vector<Field> fields = c.fields;
    fields.push_back({0x0f, 1, DISPLAY_KIND_GOP});
    fields.push_back({0x32, 2, 1});
    for (const Field &f : fields) {
      EXPECT_EQ(le(r.bytes(), f.at, f.width), f.value) << c.name << " at 0x" << std::hex << f.at;
      for (size_t i = 0; i < f.width; ++i) listed[f.at + i] = true;
    }
    // Bytes that no field covers must be zero, so a row may leave out a field that it expects to
    // be zero, as the 555 row does with 0x2c and 0x2d.
    for (size_t i = 0; i < 64; ++i)
      if (!listed[i]) EXPECT_EQ(r.bytes()[i], 0) << c.name << " byte " << i;
  }
}

// ---- the mode step ---------------------------------------------------------------------------

struct ModeCase {
  const char *name;
  GfxRequest request;
  std::vector<FakeGopMode> modes;
  uint32_t current;
  // An empty list means that SetMode must not be called at all, not even with the mode that is
  // already current.
  std::vector<uint32_t> set;  // SetMode calls expected
  uint32_t described;         // the mode the table shows (by its width)
  const char *message;        // "" for none
  // This separates a decision made from the current mode alone from one that had to ask the
  // firmware. Mode 3 of three is refused by its number, and a current mode that already has the
  // wanted size ends the step before any search.
  bool queries;               // whether any QueryMode is expected
};

// Makes the query report an error. With with_answer set it still hands out mode information, so a
// row can show that the status decides and that the answer is freed all the same.
FakeGopMode failing(FakeGopMode m, bool with_answer) {
  m.query_status = EFI_DEVICE_ERROR;
  m.answer_on_failure = with_answer;
  return m;
}

// Depth 0 puts no condition on the depth, just as a negative format puts none on the format.
GfxRequest resolution(uint32_t w, uint32_t h, int32_t format = PIXEL_FORMAT_ANY, uint8_t depth = 0) {
  return {GFX_REQUEST_RESOLUTION, w, h, format, depth};
}

TEST_F(DisplayTest, ModeStepFollowsTheRequest) {
  // The widths differ from mode to mode, so the width found in the table identifies the mode: 640
  // is mode 0, 800 is mode 1 and 1024 is mode 2.
  auto three = [] {
    return std::vector<FakeGopMode>{gop_mode(640, 480, RGB), gop_mode(800, 600, RGB),
                                    gop_mode(1024, 768, BGR)};
  };
  // The unknown kind carries 2, a valid mode number here, so treating it as a mode request would
  // show up as a SetMode call.
  const GfxRequest none = {}, odd_kind = {9, 2, 0, 0, 0};
  // The auto rows rank by area, then by depth, and keep the earlier mode on a full tie. At 800x600
  // the 32-bit mode 2 beats the 24-bit mode 1, while two equal RGB modes leave mode 1 chosen. When
  // no mode can be queried the choice falls to mode 0, even though mode 1 is current.
  ModeCase cases[] = {
      {"no request", none, three(), 1, {}, 800, "", false},
      {"unknown kind", odd_kind, three(), 1, {}, 800, "", false},
      {"mode already current", {GFX_REQUEST_MODE, 1}, three(), 1, {}, 800, "", false},
      {"mode set", {GFX_REQUEST_MODE, 2}, three(), 1, {2}, 1024, "", true},
      {"mode equal to MaxMode", {GFX_REQUEST_MODE, 3}, three(), 1, {}, 800,
       "EFI stub: ERROR: Requested mode is invalid\r\n", false},
      {"mode query fails", {GFX_REQUEST_MODE, 0},
       {failing(gop_mode(640, 480, RGB), false), gop_mode(800, 600, RGB)}, 1, {}, 800,
       "EFI stub: ERROR: Couldn't get mode information\r\n", true},
      {"mode query fails with an answer", {GFX_REQUEST_MODE, 0},
       {failing(gop_mode(640, 480, RGB), true), gop_mode(800, 600, RGB)}, 1, {}, 800,
       "EFI stub: ERROR: Couldn't get mode information\r\n", true},
      {"mode blt-only", {GFX_REQUEST_MODE, 0}, {gop_mode(640, 480, BLT), gop_mode(800, 600, RGB)},
       1, {}, 800, "EFI stub: ERROR: Invalid PixelFormat\r\n", true},
      {"resolution kept when current matches", resolution(800, 600),
       {gop_mode(800, 600, BGR), gop_mode(800, 600, RGB)}, 1, {}, 800, "", false},
      {"resolution found", resolution(1024, 768), three(), 0, {2}, 1024, "", true},
      {"resolution with format", resolution(800, 600, BGR),
       {gop_mode(800, 600, RGB), gop_mode(640, 480, RGB), gop_mode(800, 600, BGR)}, 1, {2}, 800,
       "", true},
      {"resolution unmatched", resolution(1920, 1080), three(), 1, {}, 800, "", true},
      {"resolution skips blt-only", resolution(1024, 768),
       {gop_mode(640, 480, RGB), gop_mode(1024, 768, BLT)}, 0, {}, 640, "", true},
      {"resolution skips unqueryable", resolution(1024, 768),
       {gop_mode(640, 480, RGB), failing(gop_mode(1024, 768, RGB), true),
        gop_mode(1024, 768, BGR)},
       0, {2}, 1024, "", true},
      {"auto: largest area", {GFX_REQUEST_AUTO},
       {gop_mode(640, 480, RGB), gop_mode(800, 600, RGB), gop_mode(800, 600, RGB)}, 0, {1}, 800,
       "", true},
      {"auto: tie to the greater depth", {GFX_REQUEST_AUTO},
       {gop_mode(640, 480, RGB), gop_mode(800, 600, MASK, 800, MASK_888), gop_mode(800, 600, BGR)},
       0, {2}, 800, "", true},
      {"auto: already current", {GFX_REQUEST_AUTO},
       {gop_mode(640, 480, RGB), gop_mode(1024, 768, RGB)}, 1, {}, 1024, "", true},
      {"auto: blt-only never wins", {GFX_REQUEST_AUTO},
       {gop_mode(640, 480, RGB), gop_mode(1920, 1080, BLT)}, 0, {}, 640, "", true},
      {"auto: nothing queryable picks mode 0", {GFX_REQUEST_AUTO},
       {failing(gop_mode(640, 480, RGB), false), failing(gop_mode(1024, 768, RGB), true)}, 1, {0},
       640, "", true},
  };
  for (const ModeCase &c : cases) {
    Rig r;
    gfx_request = c.request;
    FakeGop &gop = r.add_gop(c.modes, c.current, true);
    // A request that cannot be met does not make the step fail: each row expects success and a
    // table that describes whatever mode is then active.
    ASSERT_EQ(r.configure(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(gop.set_modes(), c.set) << c.name;
    EXPECT_EQ(le(r.bytes(), 0x12, 2), c.described) << c.name;
    EXPECT_EQ(r.fw.conout_text(), c.message) << c.name;
    EXPECT_EQ(!gop.queried().empty(), c.queries) << c.name;
    r.expect_only_table_left(c.name);
  }
}

TEST_F(DisplayTest, FailedSetModeIsReportedAndTheCurrentModeDescribed) {
  Rig r;
  gfx_request = {GFX_REQUEST_MODE, 1};
  FakeGop &gop = r.add_gop({gop_mode(640, 480, RGB), gop_mode(800, 600, RGB)}, 0);
  r.fw.fail_call("GOP.SetMode", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(r.configure(), EFI_SUCCESS);
  // The fake records the call even though it fails, and the single entry shows that it is not
  // tried again.
  EXPECT_EQ(gop.set_modes(), std::vector<uint32_t>{1});
  EXPECT_EQ(r.fw.conout_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  // The table has to follow the mode that is really active, 640 wide, and not the 800 that was
  // asked for.
  EXPECT_EQ(le(r.bytes(), 0x12, 2), 640u);
  EXPECT_EQ(le(r.bytes(), 0x36, 4), 1u);
  r.expect_only_table_left();
}

TEST_F(DisplayTest, QuietHidesTheModeErrors) {
  Rig r;
  log_threshold = THRESHOLD_QUIET;
  // Mode 5 does not exist on an output with one mode, so without the quiet threshold this would
  // print an error. Only the message goes away: the table is still filled from the current mode.
  gfx_request = {GFX_REQUEST_MODE, 5};
  r.add_gop({gop_mode(640, 480, RGB)}, 0);
  EXPECT_EQ(r.configure(), EFI_SUCCESS);
  EXPECT_EQ(r.fw.conout_text(), "");
  EXPECT_EQ(le(r.bytes(), 0x12, 2), 640u);
}

// ---- predicates and the scan ----------------------------------------------------------------

TEST(GfxModeMatchesResolution, JudgesSizeFormatAndDepth) {
  // This test does not use the fixture but writes gfx_request as well, so it holds a guard of its
  // own.
  fakefw::LoaderOptionsGuard options;
  struct Case {
    FakeGopMode mode;
    GfxRequest request;
    bool matches;
  } cases[] = {
      {gop_mode(1024, 768, RGB), resolution(1024, 768, PIXEL_FORMAT_ANY, 32), true},
      {gop_mode(1024, 768, BGR), resolution(1024, 768, PIXEL_FORMAT_ANY, 32), true},
      {gop_mode(1024, 768, MASK, 1024, MASK_8888), resolution(1024, 768, PIXEL_FORMAT_ANY, 32), true},
      {gop_mode(1024, 768, MASK, 1024, MASK_888), resolution(1024, 768, PIXEL_FORMAT_ANY, 32), false},
      {gop_mode(1024, 768, MASK, 1024, MASK_888), resolution(1024, 768, PIXEL_FORMAT_ANY, 24), true},
      {gop_mode(1024, 768, BLT), resolution(1024, 768), false},
      {gop_mode(1024, 768, RGB), resolution(1024, 768, BGR), false},
      {gop_mode(1024, 768, BGR), resolution(1024, 768, BGR), true},
      {gop_mode(1024, 768, RGB), resolution(1024, 768, -7), true},  // any negative is any
      {gop_mode(1024, 768, RGB), resolution(768, 1024), false},
      {gop_mode(1024, 768, RGB), resolution(1024, 769), false},
      // the depth is compared in 8 bits: 288 was stored as 32 by the parser
      {gop_mode(1024, 768, RGB), resolution(1024, 768, PIXEL_FORMAT_ANY, static_cast<uint8_t>(288)), true},
  };
  for (const Case &c : cases) {
    gfx_request = c.request;
    // The request reaches the predicate through the global and not through its arguments. The 99
    // and 12345 are an arbitrary mode number and context, and no row's result depends on them.
    EXPECT_EQ(gfx_mode_matches_resolution(&c.mode.info, 99, 12345), c.matches)
        << c.mode.info.HorizontalResolution << "x" << c.mode.info.VerticalResolution << " format "
        << c.mode.info.PixelFormat << " vs depth " << int(c.request.request_depth);
  }
}

TEST_F(DisplayTest, ScanFreesEveryAnswerAndFallsBackToTheContext) {
  Rig r;
  FakeFirmware &fw = r.fw;
  // Mode 0 fails but hands out an answer, mode 1 succeeds, and mode 2 fails with nothing to free.
  FakeGop &gop = r.add_gop({failing(gop_mode(640, 480, RGB), true), gop_mode(800, 600, RGB),
                          failing(gop_mode(1024, 768, RGB), false)},
                         0);
  auto never = [](const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *, uint32_t, uint64_t) { return false; };
  // With no mode accepted the context is the result, cut to 32 bits: 0x700000005 comes back as 5.
  EXPECT_EQ(gfx_scan_modes(gop.protocol(), never, 0x700000005ull), 5u);
  EXPECT_EQ(gop.queried(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();

  // A lambda that captures nothing can become a plain function pointer, so the list is static
  // instead of captured. It is cleared because it outlives one run of the test.
  static std::vector<uint32_t> seen;
  seen.clear();
  auto wide = [](const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, uint64_t) {
    seen.push_back(mode);
    return info->HorizontalResolution >= 800;
  };
  EXPECT_EQ(gfx_scan_modes(gop.protocol(), wide, 0), 1u);
  EXPECT_EQ(seen, std::vector<uint32_t>{1}) << "a failed query never reaches the predicate";
  EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();

  // With no modes there is nothing to query, and the context comes straight back.
  FakeGop &empty = r.add_gop({}, 0);
  EXPECT_EQ(gfx_scan_modes(empty.protocol(), wide, 42), 42u);
  EXPECT_TRUE(empty.queried().empty());
}

}  // namespace
