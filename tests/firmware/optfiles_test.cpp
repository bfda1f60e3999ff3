// Files named by an option in the raw load options: where an occurrence counts, how names are
// taken, which volume serves them, how the joined buffer grows within its limits, and what each
// failure leaves behind (nothing held, every handle closed, out parameters untouched).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "firmware/optfiles.h"
#include "firmware/pages.h"
#include "tests/fakefw/fake_fs.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;
using namespace std::string_literals;

// As a limit this is the highest address there is, so it restricts nothing.
constexpr uint64_t ALL_ONES = ~0ull;
// Marks an out parameter that was never written. It has to differ from 0, because a load that
// finds no files does write zeros.
constexpr uint64_t UNTOUCHED = 0x5a5a5a5a5a5a5a5aull;
// The two GUIDs differ in the last byte only. Volumes in these tests are registered under the
// first, and the second stays unknown.
const char *const NAMED_GUID = "3a5e1f00-7c2d-4b8e-9f10-2233445566aa";
const char *const OTHER_GUID = "3a5e1f00-7c2d-4b8e-9f10-2233445566bb";

// Contents that differ from file to file and from volume to volume.
std::vector<uint8_t> contents(const std::u16string &name, size_t size, uint8_t volume = 0) {
  // The volume number and the name both feed the seed, so equal names on two volumes can still get
  // different bytes. Overflow just wraps, as the type is unsigned.
  uint32_t seed = volume * 131u;
  for (char16_t c : name) seed = seed * 31u + c;
  std::vector<uint8_t> out(size);
  // The product i * 7 repeats every 256 bytes; adding i >> 8 breaks that period, so data displaced
  // by a multiple of 256 is noticed.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((seed >> 3) + i * 7 + (i >> 8));
  return out;
}

// Narrows each unit to a char, which keeps the text intact for ASCII only. It is used for trace
// messages.
std::string ascii(const std::u16string &s) { return std::string(s.begin(), s.end()); }

// What one load returned. Address and size start out as the marker, so a check can tell "set to
// zero" from "left alone".
struct Loaded {
  EFI_STATUS status;
  uint64_t base = UNTOUCHED;
  uint64_t size = UNTOUCHED;
};

class OptFiles : public ::testing::Test {
 protected:
  OptFiles() {
    fw.install_as_current_table();
    fw.loaded_image()->DeviceHandle = own.handle();
    optfiles_path_parser = nullptr;  // the one state that outlives a call
  }
  // The pointer would otherwise lead into a fake that is destroyed along with this test, and the
  // next load in the process would call through it.
  ~OptFiles() override { optfiles_path_parser = nullptr; }

  void options(const std::u16string &text, bool with_nul = false) {
    fw.set_load_options_utf16(text, with_nul);
  }
  Loaded load(uint64_t soft = ALL_ONES, uint64_t hard = ALL_ONES,
              const std::u16string &option = u"initrd=") {
    Loaded r;
    r.status = optfiles_load(fw.loaded_image(), option.data(),
                             static_cast<int32_t>(option.size() * 2), soft, hard, &r.base, &r.size);
    return r;
  }
  static std::vector<uint8_t> bytes_of(const Loaded &r) {
    const auto *p = reinterpret_cast<const uint8_t *>(r.base);
    return std::vector<uint8_t>(p, p + r.size);
  }
  // Checks the buffer against the files' contents in order, then hands the pages back.
  void expect_joined(const Loaded &r, const std::vector<std::vector<uint8_t>> &files) {
    std::vector<uint8_t> want;
    for (const auto &f : files) want.insert(want.end(), f.begin(), f.end());
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_EQ(r.size, want.size());
    EXPECT_EQ(r.base % ALLOCATION_GRANULE, 0u);
    EXPECT_TRUE(bytes_of(r) == want) << "joined bytes differ";
    ASSERT_EQ(fw.outstanding().size(), 1u) << fw.describe_outstanding();
    EXPECT_EQ(fw.outstanding()[0].size, granule_round_up(r.size));
    pages_release(r.size, r.base);
    EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
    EXPECT_TRUE(fw.faults().empty()) << fw.faults().front();
  }
  void expect_nothing_joined(const Loaded &r) {
    EXPECT_EQ(r.status, EFI_NOT_READY);
    EXPECT_EQ(r.base, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
    EXPECT_TRUE(fw.faults().empty()) << fw.faults().front();
  }
  void expect_failed(const Loaded &r, EFI_STATUS status) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.base, UNTOUCHED);
    EXPECT_EQ(r.size, UNTOUCHED);
    EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
    EXPECT_TRUE(fw.faults().empty()) << fw.faults().front();
    EXPECT_EQ(own.open_handles(), 0u);
  }
  std::vector<uint8_t> add(FakeVolume &volume, const std::u16string &name, size_t size,
                           uint8_t tag = 0) {
    std::vector<uint8_t> data = contents(name, size, tag);
    volume.add_file(name, data);
    return data;
  }

  // Must be declared before the volume, which is built on it and has to be destroyed first.
  FakeFirmware fw;
  FakeVolume own{fw};
};

// A test's name from its case's description.
template <class Case> std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  // Test names may hold only letters, digits and underscores, so "mid-word" becomes mid_word.
  // Descriptions that differ in punctuation alone would collide.
  std::string name;
  // The cast keeps the argument of isalnum in its allowed range; a negative char would be
  // undefined behaviour.
  for (const char *c = info.param.what; *c; ++c)
    name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// ---- where an occurrence counts and how its name is taken --------------------------------

struct ScanCase {
  const char *what;
  std::u16string text;
  bool with_nul;
  std::vector<std::u16string> names;  // as Open receives them, in order
  std::u16string option = u"initrd=";
  size_t dropped_bytes = 0;  // cut from the end of the options
};

// Literals with a NUL inside carry the s suffix, because without it the string would end at that
// NUL. In "half a unit is no unit" the text has 18 bytes and loses one: 3 bytes remain behind the
// 14 of the option, enough for the single unit "a".
const ScanCase SCAN_CASES[] = {
    {"plain", u"initrd=a.img", true, {u"a.img"}},
    {"two in order", u"initrd=a.img initrd=b.img", false, {u"a.img", u"b.img"}},
    {"inside quotes", u"x \"initrd=a.img\" y", false, {u"a.img\""}},
    {"after double dash", u"root=x -- initrd=a.img", false, {u"a.img"}},
    {"behind a NUL unit", u"quiet\0initrd=a.img"s, false, {u"a.img"}},
    {"mid-word", u"noinitrd=a.img", false, {u"a.img"}},
    {"case matters", u"INITRD=a.img Initrd=b.img", true, {}},
    {"option last: nothing behind it", u"quiet initrd=", false, {}},
    {"one unit behind the option", u"initrd=a", false, {u"a"}},
    {"separators skipped, slashes turned", u"initrd=/\\/dir/sub/a.img", true, {u"dir\\sub\\a.img"}},
    {"tab and carriage return belong", u"initrd=a.img\t initrd=b.img\r", false,
     {u"a.img\t", u"b.img\r"}},
    {"line feed and NUL end names", u"initrd=a.img\ninitrd=b.img\0initrd=c.img"s, false,
     {u"a.img", u"b.img", u"c.img"}},
    {"a name is not searched again", u"initrd=initrd=a.img", false, {u"initrd=a.img"}},
    {"cut at 255, next search at the 256th", u"initrd=" + std::u16string(255, u'x') + u"initrd=b.img",
     false, {std::u16string(255, u'x'), u"b.img"}},
    {"empty name is opened", u"initrd= initrd=a.img", false, {u"", u"a.img"}},
    {"only separators: empty name", u"initrd=//\\", false, {u""}},
    {"half a unit is no unit", u"initrd=ab", false, {u"a"}, u"initrd=", 1},
    {"other option", u"initrd=a.img dtb=b.img", false, {u"b.img"}, u"dtb="},
    {"no options", u"", false, {}},
};

class OptFilesScan : public OptFiles, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(OptFilesScan, OpensTheNamesInOrder) {
  const ScanCase &c = GetParam();
  // The s suffix matters here as well: without it the added string would be empty instead of one
  // NUL unit.
  std::u16string raw = c.text + (c.with_nul ? u"\0"s : u""s);
  fw.set_load_options(raw.data(), static_cast<uint32_t>(raw.size() * 2 - c.dropped_bytes));
  std::vector<std::vector<uint8_t>> files;
  // The size follows the length of the name, 105 bytes for "a.img", so files with names of
  // different length also differ in size. An empty name gets a file too, because it is opened like
  // the others.
  for (const auto &name : c.names) files.push_back(add(own, name, 100 + name.size()));

  Loaded r = load(ALL_ONES, ALL_ONES, c.option);

  // Compares the exact sequence of names, which catches a missed occurrence, an extra one and a
  // wrong order alike.
  EXPECT_EQ(own.opened(), c.names);
  EXPECT_EQ(own.open_handles(), 0u);
  EXPECT_EQ(fw.conout_text(), "");
  if (c.names.empty())
    expect_nothing_joined(r);
  else
    expect_joined(r, files);
}

INSTANTIATE_TEST_SUITE_P(Occurrences, OptFilesScan, ::testing::ValuesIn(SCAN_CASES),
                         case_name<ScanCase>);

TEST_F(OptFiles, NullOutParametersAreRefusedBeforeAnything) {
  options(u"initrd=a.img");
  add(own, u"a.img", 10);
  uint64_t value = UNTOUCHED;
  const std::u16string option = u"initrd=";
  EXPECT_EQ(optfiles_load(fw.loaded_image(), option.data(), 14, ALL_ONES, ALL_ONES, nullptr, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(optfiles_load(fw.loaded_image(), option.data(), 14, ALL_ONES, ALL_ONES, &value, nullptr),
            EFI_INVALID_PARAMETER);
  // The parameter that was valid must stay unwritten as well, and the refusal has to come before
  // the first firmware call.
  EXPECT_EQ(value, UNTOUCHED);
  EXPECT_TRUE(fw.calls().empty());
}

// Options that are not there, or an option of no length that makes sense, name nothing; the
// missing options are never read whatever size comes with them.
TEST_F(OptFiles, OptionsThatCannotBeSearchedNameNothing) {
  add(own, u"a.img", 10);
  const std::u16string option = u"initrd=";
  struct Case {
    bool options_missing;
    int32_t option_length;
  } cases[] = {{true, 14}, {false, -2}};
  for (const Case &c : cases) {
    // Set again in each round, because the first one takes the options pointer away.
    options(u"initrd=a.img initrd=a.img");
    if (c.options_missing) fw.loaded_image()->LoadOptions = nullptr;  // the size stays
    Loaded r;
    r.status = optfiles_load(fw.loaded_image(), option.data(), c.option_length, ALL_ONES,
                             ALL_ONES, &r.base, &r.size);
    expect_nothing_joined(r);
    EXPECT_TRUE(own.opened().empty()) << c.option_length;
  }
}

// ---- joining and growth -------------------------------------------------------------------

TEST_F(OptFiles, SmallFilesShareOneAllocationBackToBack) {
  options(u"initrd=a.img initrd=b.img");
  auto a = add(own, u"a.img", 10 * 1024);
  auto b = add(own, u"b.img", 10 * 1024);
  Loaded r = load();
  EXPECT_EQ(fw.count("AllocatePages"), 1u);
  // Two entries for two files: the file info is fetched with a single call each, with no second
  // call for a larger buffer.
  EXPECT_EQ(own.info_sizes(), (std::vector<uint64_t>{592, 592}));
  expect_joined(r, {a, b});
}

TEST_F(OptFiles, GrowthPastTheGranuleMovesWhatWasJoined) {
  options(u"initrd=a.img initrd=b.img initrd=c.img");
  auto a = add(own, u"a.img", 60 * 1024);
  auto b = add(own, u"b.img", 10 * 1024);  // crosses 64 KiB: a new buffer, a copied over
  auto c = add(own, u"c.img", 50 * 1024);  // still within 128 KiB: no new buffer
  Loaded r = load();
  // Three files need just two allocations: a new buffer is taken only when the rounded size grows,
  // at 70 KiB, and not again at 120 KiB.
  EXPECT_EQ(fw.count("AllocatePages"), 2u);
  expect_joined(r, {a, b, c});  // also: only the last buffer is still held
}

// The empty file sits between two others, and the third pushes the total to 74680 bytes, past the
// first granule. The move must therefore carry over exactly the 3000 bytes joined before it.
TEST_F(OptFiles, EmptyFilesAddNothing) {
  options(u"initrd=a.img initrd=e.img initrd=b.img");
  auto a = add(own, u"a.img", 3000);
  add(own, u"e.img", 0);
  auto b = add(own, u"b.img", 70 * 1024);
  expect_joined(load(), {a, b});
}

TEST_F(OptFiles, OnlyEmptyFilesJoinNothingAndAllocateNothing) {
  options(u"initrd=e.img initrd=f.img");
  add(own, u"e.img", 0);
  add(own, u"f.img", 0);
  // Both files are opened and found empty, yet the result is the same as when no option names a
  // file.
  expect_nothing_joined(load());
  EXPECT_EQ(own.opened().size(), 2u);
  EXPECT_EQ(fw.count("AllocatePages"), 0u);
  EXPECT_EQ(own.open_handles(), 0u);
}

TEST_F(OptFiles, ShortReadsAreJoinedWhole) {
  options(u"initrd=a.img initrd=b.img");
  FakeFileSpec spec;
  spec.data = contents(u"a.img", 70 * 1024 + 5);
  // Caps what one read delivers, so the loader has to keep reading and advance its target each
  // time.
  spec.chunk = 777;
  own.add_file(u"a.img", spec);
  auto b = add(own, u"b.img", 999);
  Loaded r = load();
  // 71685 bytes in pieces of 777 take 93 reads, the last one for 201 bytes; the second file adds
  // one. The exact count also rules out an extra read at the end of a file.
  EXPECT_EQ(fw.count("File.Read"), (spec.data.size() + 776) / 777 + 1);
  expect_joined(r, {spec.data, b});
}

// ---- soft and hard limits -----------------------------------------------------------------

enum class Limit { all_ones, below_memory, low_16m };  // low_16m: 16 MiB into the memory
// Where the buffer must end up relative to the limits. The value nowhere marks the rows in which
// the load fails.
enum class Lands { below_soft, above_soft, below_hard, nowhere };

struct LimitCase {
  const char *what;
  Limit soft, hard;
  // Zero can stand for "none" because it is EFI_SUCCESS, which nobody needs to inject.
  EFI_STATUS first, second;  // injected into the first / second allocation attempt, 0: none
  EFI_STATUS status;
  // Counts calls to AllocatePages, failed ones included.
  size_t attempts;
  Lands lands;
};

// The soft limit gets its own attempt only when it lies below the hard one. A second attempt,
// under the hard limit, follows only if the first ran out of resources; another error ends the
// load at once. The status of the last attempt is the one returned.
const LimitCase LIMIT_CASES[] = {
    {"soft has room", Limit::low_16m, Limit::all_ones, 0, 0, EFI_SUCCESS, 1, Lands::below_soft},
    {"soft without room: hard", Limit::below_memory, Limit::all_ones, 0, 0, EFI_SUCCESS, 2,
     Lands::above_soft},
    {"soft out of resources: hard", Limit::low_16m, Limit::all_ones, EFI_OUT_OF_RESOURCES, 0,
     EFI_SUCCESS, 2, Lands::above_soft},
    {"soft fails otherwise: no second try", Limit::low_16m, Limit::all_ones, EFI_DEVICE_ERROR, 0,
     EFI_DEVICE_ERROR, 1, Lands::nowhere},
    {"hard fails too: its status", Limit::below_memory, Limit::all_ones, 0, EFI_DEVICE_ERROR,
     EFI_DEVICE_ERROR, 2, Lands::nowhere},
    {"both all ones: one attempt", Limit::all_ones, Limit::all_ones, EFI_OUT_OF_RESOURCES, 0,
     EFI_OUT_OF_RESOURCES, 1, Lands::nowhere},
    {"soft above hard: hard alone", Limit::all_ones, Limit::low_16m, 0, 0, EFI_SUCCESS, 1,
     Lands::below_hard},
    {"soft above hard fails: no second try", Limit::all_ones, Limit::low_16m, EFI_OUT_OF_RESOURCES,
     0, EFI_OUT_OF_RESOURCES, 1, Lands::nowhere},
};

class OptFilesLimits : public OptFiles, public ::testing::WithParamInterface<LimitCase> {
 protected:
  // Turns the symbolic limits into addresses, measured from the lowest conventional memory in the
  // fake's map, so the rows do not depend on where that memory begins.
  uint64_t resolve(Limit limit) {
    uint64_t low = ALL_ONES;
    for (const auto &d : fw.memory_map())
      if (d.Type == EfiConventionalMemory) low = std::min(low, d.PhysicalStart);
    switch (limit) {
      case Limit::all_ones: return ALL_ONES;
      // One byte below the first usable page, so no allocation can fit under this limit.
      case Limit::below_memory: return low - 1;
      // A limit names the last address that may be used, hence the minus one: the first 16 MiB are
      // allowed in full.
      case Limit::low_16m: return low + (16ull << 20) - 1;
    }
    return 0;
  }
};

TEST_P(OptFilesLimits, TriesTheSoftLimitFirstAndTheHardOnlyWhenOutOfResources) {
  const LimitCase &c = GetParam();
  uint64_t soft = resolve(c.soft), hard = resolve(c.hard);
  options(u"initrd=a.img");
  auto a = add(own, u"a.img", 100 * 1024);
  if (c.first) fw.fail_call("AllocatePages", 1, c.first);
  if (c.second) fw.fail_call("AllocatePages", 2, c.second);

  Loaded r = load(soft, hard);

  EXPECT_EQ(fw.count("AllocatePages"), c.attempts);
  if (c.lands == Lands::nowhere) {
    expect_failed(r, c.status);
    EXPECT_EQ(fw.conout_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
    return;
  }
  // The limit applies to the whole allocation, not just to the file: 100 KiB occupy 128 KiB, and
  // it is the last byte of those that counts.
  uint64_t last = r.base + granule_round_up(r.size) - 1;
  if (c.lands == Lands::below_soft) EXPECT_LE(last, soft);
  // An address beyond the soft limit shows that the second attempt really used the hard one.
  if (c.lands == Lands::above_soft) EXPECT_GT(last, soft);
  if (c.lands == Lands::below_hard) EXPECT_LE(last, hard);
  expect_joined(r, {a});
}

INSTANTIATE_TEST_SUITE_P(Growth, OptFilesLimits, ::testing::ValuesIn(LIMIT_CASES),
                         case_name<LimitCase>);

// ---- which volume serves a name -----------------------------------------------------------

enum class Served { named, own, none };

// One path text and what becomes of it: the volume that should serve it, the name that volume is
// asked for, and the complete console output.
struct VolumeCase {
  const char *what;
  std::u16string name;  // after "initrd="
  const char *fault;    // service whose first call fails, or nullptr
  EFI_STATUS fault_status;
  EFI_STATUS status;
  Served served;
  std::u16string opened;  // the name Open receives
  std::string output;
};

// Must stay above the table: the rows copy this string, and objects in a file are initialized in
// the order they are defined.
const std::u16string NAMED = u"VenMedia(" + utf16(NAMED_GUID) + u")";
const std::u16string OTHER = u"VenMedia(" + utf16(OTHER_GUID) + u")";

// The name opened tells how far the lookup came. If no volume is found for the text, the image's
// own volume gets the whole text with its slashes turned, such as VenMedia(...)\dir\a.img. If the
// volume was found but could not be opened, the own volume gets only the file path node,
// dir\a.img.
const VolumeCase VOLUME_CASES[] = {
    {"named volume", NAMED + u"/dir/a.img", nullptr, 0, EFI_SUCCESS, Served::named, u"dir\\a.img", ""},
    {"plain path: own volume", u"dir/a.img", nullptr, 0, EFI_SUCCESS, Served::own, u"dir\\a.img", ""},
    {"text without conversion", u"Foo(1)/a.img", nullptr, 0, EFI_SUCCESS, Served::own,
     u"Foo(1)\\a.img", ""},
    {"unknown volume", OTHER + u"/a.img", nullptr, 0, EFI_SUCCESS, Served::own, OTHER + u"\\a.img", ""},
    {"LocateDevicePath fails", NAMED + u"/dir/a.img", "LocateDevicePath", EFI_DEVICE_ERROR,
     EFI_SUCCESS, Served::own, NAMED + u"\\dir\\a.img", ""},
    {"volume protocol refused", NAMED + u"/dir/a.img", "HandleProtocol", EFI_UNSUPPORTED, EFI_SUCCESS,
     Served::own, NAMED + u"\\dir\\a.img", ""},
    {"named volume not found: node text on own", NAMED + u"/dir/a.img", "OpenVolume", EFI_NOT_FOUND,
     EFI_SUCCESS, Served::own, u"dir\\a.img", "EFI stub: ERROR: Failed to open volume\r\n"},
    {"named volume unsupported: node text on own", NAMED + u"/dir/a.img", "OpenVolume",
     EFI_UNSUPPORTED, EFI_SUCCESS, Served::own, u"dir\\a.img",
     "EFI stub: ERROR: Failed to open volume\r\n"},
    {"named volume fails otherwise", NAMED + u"/dir/a.img", "OpenVolume", EFI_DEVICE_ERROR,
     EFI_DEVICE_ERROR, Served::none, u"", "EFI stub: ERROR: Failed to open volume\r\n"},
    {"path ends at the volume", NAMED, nullptr, 0, EFI_LOAD_ERROR, Served::none, u"",
     "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n"},
    {"next node not a file path", NAMED + u"/" + OTHER + u"/a.img", nullptr, 0, EFI_LOAD_ERROR,
     Served::none, u"", "EFI stub: WARNING: Unexpected device path node type: (4, 3)\r\n"},
};

// Adds the text protocol and a second volume whose device path is the vendor node with NAMED_GUID,
// so that a path text can lead to it.
class OptFilesVolume : public OptFiles, public ::testing::WithParamInterface<VolumeCase> {
 protected:
  FakeDevicePathText parser{fw};
  FakeVolume named{fw, dp_join({dp_vendor_media(guid_of(NAMED_GUID))})};
};

TEST_P(OptFilesVolume, ChoosesTheVolumeByTheDevicePathText) {
  const VolumeCase &c = GetParam();
  options(u"initrd=" + c.name);
  std::vector<uint8_t> want;
  if (c.served != Served::none) {
    // Both volumes hold a file of the same name and size, but the tags 1 and 2 change the bytes,
    // so data from the wrong volume is noticed.
    auto on_named = add(named, c.opened, 300, 1);
    auto on_own = add(own, c.opened, 300, 2);
    want = c.served == Served::named ? on_named : on_own;
  }
  // Only the first call fails. That is the one made for the named volume, so the same service
  // works again when the loader falls back to the own volume.
  if (c.fault) fw.fail_call(c.fault, 1, c.fault_status);

  Loaded r = load();

  EXPECT_EQ(fw.conout_text(), c.output);
  EXPECT_EQ(named.opened(), c.served == Served::named ? std::vector{c.opened}
                                                      : std::vector<std::u16string>{});
  EXPECT_EQ(own.opened(), c.served == Served::own ? std::vector{c.opened}
                                                  : std::vector<std::u16string>{});
  EXPECT_EQ(named.open_handles(), 0u);
  if (c.served == Served::none) {
    // Falling back would hide the real error, so in these rows the own volume must not even be
    // opened.
    EXPECT_EQ(own.volume_opens(), 0u);  // no fallback after these
    expect_failed(r, c.status);
  } else {
    expect_joined(r, {want});
  }
}

INSTANTIATE_TEST_SUITE_P(Choice, OptFilesVolume, ::testing::ValuesIn(VOLUME_CASES),
                         case_name<VolumeCase>);

// The protocol pointer survives from one load to the next, so four files in two loads cost one
// lookup. Each name still goes through the parser, even a plain one.
TEST_F(OptFiles, TheTextProtocolIsLocatedOnceAndKept) {
  FakeDevicePathText parser(fw);
  options(u"initrd=a.img initrd=b.img");
  auto a = add(own, u"a.img", 10);
  auto b = add(own, u"b.img", 10);
  expect_joined(load(), {a, b});
  expect_joined(load(), {a, b});
  EXPECT_EQ(fw.count("LocateProtocol"), 1u);
  EXPECT_EQ(parser.texts(), (std::vector<std::u16string>{u"a.img", u"b.img", u"a.img", u"b.img"}));
}

TEST_F(OptFiles, WithoutTheTextProtocolEveryFileAsksAgainAndUsesTheOwnVolume) {
  options(u"initrd=/a.img initrd=b.img");
  auto a = add(own, u"a.img", 10);
  auto b = add(own, u"b.img", 10);
  expect_joined(load(), {a, b});
  // Absence is not remembered: each of the two files triggers its own lookup, and neither prints a
  // message.
  EXPECT_EQ(fw.count("LocateProtocol"), 2u);
  EXPECT_EQ(fw.conout_text(), "");
}

// A protocol found without an interface behind it is no protocol: calling through it would
// crash the boot. The text protocol and a named volume then fall back to the image's own
// volume; the own volume itself fails the loading.
TEST_F(OptFiles, ProtocolFoundWithoutAnInterfaceCountsAsAbsent) {
  enum class Hollow { text_protocol, named_volume, own_volume };
  struct Case {
    Hollow hollow;
    EFI_STATUS status;
    std::string output;
  } cases[] = {
      {Hollow::text_protocol, EFI_SUCCESS, ""},
      {Hollow::named_volume, EFI_SUCCESS, ""},
      {Hollow::own_volume, EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hollow));
    // Each round needs a firmware without the fixture's handles, so it builds its own and makes
    // that the current one.
    FakeFirmware f;
    f.install_as_current_table();
    // The round before may have left a pointer to its parser, which no longer exists.
    optfiles_path_parser = nullptr;
    FakeVolume mine(f);
    f.loaded_image()->DeviceHandle = mine.handle();
    std::unique_ptr<FakeDevicePathText> parser;
    if (c.hollow == Hollow::text_protocol) {
      f.install_protocol(f.add_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr);
    } else {
      parser = std::make_unique<FakeDevicePathText>(f);
      EFI_HANDLE named = f.add_handle();
      // The handle matches the path text and claims a file system, but has no interface for it, so
      // the lookup succeeds up to the last step.
      f.install_device_path(named, dp_join({dp_vendor_media(guid_of(NAMED_GUID))}));
      f.install_protocol(named, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
    }
    if (c.hollow == Hollow::own_volume) {
      EFI_HANDLE hollow = f.add_handle();
      f.install_protocol(hollow, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
      f.loaded_image()->DeviceHandle = hollow;
    }
    f.set_load_options_utf16(u"initrd=" + NAMED + u"/a.img initrd=b.img", false);
    auto a = contents(u"a", 10), b = contents(u"b", 20);
    // Both rows that succeed end up on the own volume with the unconverted text, so this is the
    // name they ask for.
    mine.add_file(NAMED + u"\\a.img", a);
    mine.add_file(u"b.img", b);

    uint64_t base = UNTOUCHED, size = UNTOUCHED;
    const std::u16string option = u"initrd=";
    EXPECT_EQ(optfiles_load(f.loaded_image(), option.data(), 14, ALL_ONES, ALL_ONES, &base, &size),
              c.status);
    EXPECT_EQ(f.conout_text(), c.output);
    if (c.status == EFI_SUCCESS) {
      ASSERT_EQ(size, a.size() + b.size());
      std::vector<uint8_t> joined(reinterpret_cast<uint8_t *>(base),
                                  reinterpret_cast<uint8_t *>(base) + size);
      std::vector<uint8_t> want = a;
      want.insert(want.end(), b.begin(), b.end());
      EXPECT_TRUE(joined == want);
      pages_release(size, base);
    } else {
      EXPECT_EQ(base, UNTOUCHED);
      EXPECT_EQ(size, UNTOUCHED);
    }
    // The null result must not be kept as if it were the protocol; the second file therefore looks
    // it up once more.
    if (c.hollow == Hollow::text_protocol)
      EXPECT_EQ(f.count("LocateProtocol"), 2u) << "asked again for the next file";
    EXPECT_TRUE(f.outstanding().empty()) << f.describe_outstanding();
    EXPECT_EQ(mine.open_handles(), 0u);
  }
  optfiles_path_parser = nullptr;
  // The last round's firmware is gone by now, so the fixture's own has to be current again before
  // it is torn down.
  fw.install_as_current_table();
}

// A node's text that does not end inside the 512-byte field, or lacks its NUL, must still
// leave a terminated name behind (and not the tail of the text from the options).
TEST_F(OptFiles, NodeTextIsAlwaysTerminatedInsideTheNameField) {
  struct Case {
    std::u16string text;  // stored without NUL
    std::u16string opened;
  };
  // The field holds 256 units and the last is reserved for the NUL. Text of 300 units is cut to
  // 255, and so is text of exactly 256, which would fill the field and leave no room for the
  // terminator.
  const Case cases[] = {
      {std::u16string(300, u'y'), std::u16string(255, u'y')},
      {std::u16string(256, u'z'), std::u16string(255, u'z')},
      {u"b.img", u"b.img"},  // shorter than the name it replaces
  };
  FakeDevicePathText parser(fw);
  FakeVolume named(fw, dp_join({dp_vendor_media(guid_of(NAMED_GUID))}));
  options(u"initrd=" + NAMED + u"/a-rather-longer-name.img");
  for (const Case &c : cases) {
    SCOPED_TRACE(ascii(c.opened.substr(0, 8)));
    // Copies the raw bytes of the units, so the node really ends without a NUL.
    std::vector<uint8_t> text(reinterpret_cast<const uint8_t *>(c.text.data()),
                              reinterpret_cast<const uint8_t *>(c.text.data() + c.text.size()));
    // The parser now answers with this path whatever text it is given, which lets the node differ
    // from the name in the options.
    parser.answer_with(dp_join({dp_vendor_media(guid_of(NAMED_GUID)),
                                dp_node(DEVICE_PATH_TYPE_MEDIA, DEVICE_PATH_SUBTYPE_FILE_PATH, text)}));
    auto data = add(named, c.opened, 40, 1);
    expect_joined(load(), {data});
    // The volume is shared by all rounds and its list keeps growing, so only the last entry
    // belongs to this one.
    EXPECT_EQ(named.opened().back(), c.opened);
  }
}

// ---- failures: what each one releases and closes ------------------------------------------

struct FailureCase {
  const char *what;
  const char *fault;  // service failing from the second file on, or nullptr
  EFI_STATUS status;
  FakeFileSpec bad;  // the second file
  std::string message;
  std::vector<std::u16string> closed;  // what the second file's attempt closed, in order
};

FakeFileSpec sized(size_t size) {
  FakeFileSpec spec;
  spec.data = contents(u"bad", size);
  return spec;
}
// Works on its own copy of the spec, so a row can change one field inside the table without
// touching another row. Lambdas without captures convert to the plain function pointer.
FakeFileSpec with(FakeFileSpec spec, void (*change)(FakeFileSpec &)) {
  change(spec);
  return spec;
}

const std::vector<std::u16string> FILE_AND_ROOT = {u"dir\\bad.img", u"\\"};

// The allocation and read rows use 10 KiB because the 60 KiB already joined then cross the granule
// and a new buffer is needed; 100 bytes would still fit. In the last row the sum wraps: 0xF000
// plus 0xFFFFFFFFFFFFEFFF leaves 0xDFFF, which looks smaller than what is already joined.
const FailureCase FAILURE_CASES[] = {
    {"own volume protocol", "HandleProtocol", EFI_UNSUPPORTED, sized(100),
     "ERROR: Failed to handle fs_proto", {}},
    {"own volume open", "OpenVolume", EFI_DEVICE_ERROR, sized(100), "ERROR: Failed to open volume",
     {}},
    {"file open", "File.Open", EFI_ACCESS_DENIED, sized(100),
     "ERROR: Failed to open file: dir\\bad.img", {u"\\"}},
    {"file info", "File.GetInfo", EFI_DEVICE_ERROR, sized(100), "ERROR: Failed to get file info",
     FILE_AND_ROOT},
    {"allocation", "AllocatePages", EFI_OUT_OF_RESOURCES, sized(10 * 1024),
     "ERROR: Failed to allocate memory for files", FILE_AND_ROOT},
    {"read", "File.Read", EFI_DEVICE_ERROR, sized(10 * 1024), "ERROR: Failed to read file",
     FILE_AND_ROOT},
    {"read reports nothing while bytes are missing", nullptr, EFI_DEVICE_ERROR,
     with(sized(2000), [](FakeFileSpec &s) { s.reported_size = 2500; }),
     "ERROR: Failed to read file", FILE_AND_ROOT},
    {"read reports more than asked", nullptr, EFI_DEVICE_ERROR,
     with(sized(2000), [](FakeFileSpec &s) { s.over_report = true; }),
     "ERROR: Failed to read file", FILE_AND_ROOT},
    {"file size that wraps the joined size", nullptr, EFI_OUT_OF_RESOURCES,
     with(sized(10), [](FakeFileSpec &s) { s.reported_size = ~0ull - 0x1000; }),
     "ERROR: Failed to allocate memory for files", FILE_AND_ROOT},
};

class OptFilesFailure : public OptFiles, public ::testing::WithParamInterface<FailureCase> {};

// The first file is joined, the second fails, the third is never tried; the joined buffer of
// the first is released and every handle of the second is closed, file before root.
TEST_P(OptFilesFailure, EndsTheLoadingAndReleasesEverything) {
  const FailureCase &c = GetParam();
  options(u"initrd=good.img initrd=/dir/bad.img initrd=later.img");
  add(own, u"good.img", 60 * 1024);
  own.add_file(u"dir\\bad.img", c.bad);
  add(own, u"later.img", 10);
  if (c.fault) {
    // The counter lives in a shared pointer because the stored callback needs it after this block
    // has ended.
    auto closes = std::make_shared<int>(0);
    fw.after_call("File.Close", [this, closes, &c] {
      // Armed any earlier, the fault would hit the first file, which uses the same services and
      // has to succeed.
      if (++*closes == 2) fw.fail_call(c.fault, 0, c.status);  // the first file's root is closed
    });
  }

  Loaded r = load();

  expect_failed(r, c.status);
  EXPECT_EQ(fw.conout_text(), "EFI stub: " + c.message + "\r\n");
  // The first two closes belong to the good file and its root, so only those after them are
  // compared.
  std::vector<std::u16string> tail(own.closes().begin() + 2, own.closes().end());
  EXPECT_EQ(tail, c.closed);
  // The first failure ends the load, so the third name is never opened.
  EXPECT_EQ(std::count(own.opened().begin(), own.opened().end(), u"later.img"), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, OptFilesFailure, ::testing::ValuesIn(FAILURE_CASES),
                         case_name<FailureCase>);

}  // namespace
