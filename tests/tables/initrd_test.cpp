// The initial RAM disk: the LoadFile2 provider first, the "initrd=" files only when no provider
// exists, the quiet outcomes without an initrd, and every failure leaving nothing behind.
#include "tables/initrd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "boot/options.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/optfiles.h"
#include "firmware/pages.h"
#include "tests/fakefw/fake_fs.h"
#include "tests/fakefw/fake_loadfile2.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_tcg.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;
using fakefw::FakeFirmware;
using fakefw::FakeLoadFile2;
using fakefw::FakeTcg2;
using fakefw::FakeVolume;

// Used as a limit that excludes no address: run() passes it as the soft limit every time.
constexpr uint64_t ALL_ONES = ~0ull;
constexpr uint64_t KIB = 1024;
// A marker that is compared and never dereferenced: if out still holds it, the call did not write
// its result.
InitrdLocationTable *const UNTOUCHED = reinterpret_cast<InitrdLocationTable *>(0x5a5a5a5a);

// i * 13 alone repeats every 256 bytes, so i >> 9 adds one for each 512-byte block and a misplaced
// block shows: with seed 1, byte 0 is 1 and byte 512 is 2. Different seeds keep two files apart.
// The whole pattern repeats after 128 KiB.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return out;
}

std::string hex_status(EFI_STATUS s) {
  char text[40];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(s));
  return text;
}

std::string failed_line(EFI_STATUS s) {
  return "EFI stub: ERROR: Failed to load initrd: " + hex_status(s) + "\r\n";
}

const std::string FROM_PROVIDER =
    "EFI stub: Loaded initrd from TARPO_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string FROM_OPTION = "EFI stub: Loaded initrd from command line option\r\n";
const std::string MEASURED = "EFI stub: Measured initrd data into PCR 9\r\n";

struct Rig {
  Rig() {
    fw.install_as_current_table();
    // Names in initrd= are looked up on the volume the image was loaded from, so its handle has to
    // be that of the fake volume.
    fw.loaded_image()->DeviceHandle = own.handle();
    optfiles_path_parser = nullptr;
    log_threshold = THRESHOLD_DEBUG;  // the information messages tell which source was used
  }
  // This pointer is a global, so it is cleared at both ends: a value from an earlier test must not
  // get in, and none may get out.
  ~Rig() { optfiles_path_parser = nullptr; }

  // The Rig owns the provider; the reference is good until the Rig ends or provider() is called
  // again, which replaces the object.
  FakeLoadFile2 &provider(std::vector<uint8_t> data) {
    lf2 = std::make_unique<FakeLoadFile2>(fw, std::move(data));
    return *lf2;
  }
  void option(const std::u16string &text) { fw.set_load_options_utf16(text); }

  // Resets out before each call, so a test can tell a written result from an untouched one. The
  // hard limit defaults to no limit, and with_image false passes a null image.
  EFI_STATUS run(uint64_t hard = ALL_ONES, bool with_image = true) {
    out = UNTOUCHED;
    return initrd_load_and_publish(with_image ? fw.loaded_image() : nullptr, ALL_ONES, hard, &out);
  }
  const InitrdLocationTable *table() const {
    return static_cast<const InitrdLocationTable *>(fw.table(TARPO_EFI_INITRD_MEDIA_GUID));
  }
  // Follows the table without a null check, so call it only after a run that published one.
  std::vector<uint8_t> published() const {
    const auto *p = reinterpret_cast<const uint8_t *>(table()->load_address);
    return std::vector<uint8_t>(p, p + table()->load_length);
  }

  // What is handed to the kernel stays: the 16-byte record and the initrd's whole granules.
  void expect_kernel_owns_only(uint64_t length) {
    // ASSERT_NE leaves only this function, not the calling test; it keeps the lines below from
    // reading through a null table.
    ASSERT_NE(table(), nullptr);
    uint64_t pages = 0;
    bool record = false;
    for (const auto &a : fw.outstanding()) {
      if (a.pool) {
        EXPECT_EQ(a.address, reinterpret_cast<uint64_t>(table()));
        EXPECT_EQ(a.size, 16u);
        EXPECT_EQ(a.type, EfiLoaderData);
        record = true;
      } else {
        EXPECT_EQ(a.type, EfiLoaderData);
        EXPECT_GE(a.address, table()->load_address);
        // The sum is in bytes, like granule_round_up, and lets the kept range be reported in
        // several pieces.
        pages += a.size;
      }
    }
    EXPECT_TRUE(record) << fw.describe_outstanding();
    EXPECT_EQ(pages, granule_round_up(length)) << fw.describe_outstanding();
    EXPECT_EQ(table()->load_address % (64 * KIB), 0u);
    EXPECT_EQ(out, table());
    EXPECT_TRUE(fw.faults().empty());
  }
  // Serves failures as well as runs without an initrd: no table, no memory still held, and out not
  // written.
  void expect_nothing_left(const std::string &name) {
    EXPECT_EQ(table(), nullptr) << name;
    EXPECT_TRUE(fw.outstanding().empty()) << name << "\n" << fw.describe_outstanding();
    EXPECT_TRUE(fw.faults().empty()) << name;
    EXPECT_EQ(out, UNTOUCHED) << name;
  }

  fakefw::LoaderOptionsGuard options;
  FakeFirmware fw;
  FakeVolume own{fw};
  std::unique_ptr<FakeLoadFile2> lf2;
  InitrdLocationTable *out = nullptr;
};

// ---- the provider ----------------------------------------------------------------------------

TEST(InitrdLoadAndPublish, ProviderWinsOverTheOptionAndIsMeasured) {
  Rig r;
  FakeTcg2 tcg2(r.fw);
  std::vector<uint8_t> data = pattern(100 * KIB + 3, 1);
  r.provider(data);
  r.own.add_file(u"other.img", pattern(10, 2));
  r.option(u"initrd=other.img");

  ASSERT_EQ(r.run(), EFI_SUCCESS);
  EXPECT_EQ(r.published(), data);
  r.expect_kernel_owns_only(data.size());
  EXPECT_TRUE(r.own.opened().empty()) << "the option's files are not opened";
  EXPECT_EQ(r.fw.conout_text(), FROM_PROVIDER + MEASURED);
  ASSERT_EQ(tcg2.events().size(), 1u);
  EXPECT_EQ(tcg2.events()[0].data_address, r.table()->load_address);
  EXPECT_EQ(tcg2.events()[0].data_length, data.size());

  // Both calls get what LocateDevicePath left of the media path (its end node), no boot policy.
  ASSERT_EQ(r.lf2->calls().size(), 2u);
  for (const auto &call : r.lf2->calls()) {
    // The vendor media node is a 4-byte header and a 16-byte GUID, so the end node starts 20 bytes
    // in.
    EXPECT_EQ(call.path, INITRD_MEDIA_PATH + 20);
    EXPECT_EQ(call.boot_policy, 0);
  }
  // The first call has no buffer and only asks for the size; the second gets that size and the
  // pages that are later published, so the data is loaded in place.
  EXPECT_EQ(r.lf2->calls()[0].size_in, 0u);
  EXPECT_EQ(r.lf2->calls()[0].buffer, nullptr);
  EXPECT_EQ(r.lf2->calls()[1].size_in, data.size());
  EXPECT_EQ(r.lf2->calls()[1].buffer, reinterpret_cast<void *>(r.table()->load_address));
}

TEST(InitrdLoadAndPublish, ProviderPagesStayBelowTheHardLimit) {
  Rig r;
  r.provider(pattern(70 * KIB, 3));
  ASSERT_EQ(r.run(), EFI_SUCCESS);
  uint64_t highest = r.table()->load_address;  // the fake hands out the top of memory first
  Rig again;
  again.provider(pattern(70 * KIB, 3));
  // The same allocation in a fresh firmware would start at highest, one byte above this limit, so
  // the pages are forced lower; the check is on their last byte.
  uint64_t limit = highest - 1;
  ASSERT_EQ(again.run(limit), EFI_SUCCESS);
  EXPECT_LE(again.table()->load_address + granule_round_up(70 * KIB) - 1, limit);
}

// A length of 0 still publishes a record, only without a measurement. In the second case the probe
// reports 200 KiB but the load reports 10 bytes, and 10 is what the record must say.
TEST(InitrdLoadAndPublish, EmptyAndShortLoadsArePublishedAsReported) {
  struct Case {
    const char *name;
    size_t probe_size;
    uint64_t loaded;
  } cases[] = {
      {"nothing loaded", 64 * KIB, 0},
      {"fewer bytes than probed", 200 * KIB, 10},
  };
  for (const Case &c : cases) {
    Rig r;
    FakeTcg2 tcg2(r.fw);
    r.provider(pattern(c.probe_size, 4)).set_loaded_length(c.loaded);
    ASSERT_EQ(r.run(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(r.table()->load_length, c.loaded) << c.name;
    EXPECT_EQ(tcg2.events().size(), c.loaded ? 1u : 0u) << c.name << ": nothing to measure";
    EXPECT_EQ(r.fw.conout_text(), FROM_PROVIDER + (c.loaded ? MEASURED : "")) << c.name;
  }
}

// The option's files: the soft limit is all ones, so only the hard limit bounds their pages,
// and a hard limit below every free page leaves them nowhere to go.
TEST(InitrdLoadAndPublish, OptionFilesNeverLieAboveTheHardLimit) {
  Rig r;
  r.own.add_file(u"a.img", pattern(5000, 5));
  r.option(u"initrd=a.img");
  EFI_STATUS status = r.run(0xffff);
  EXPECT_TRUE(efi_error(status)) << hex_status(status);
  r.expect_nothing_left("hard limit below all memory");
  const std::string text = r.fw.conout_text(), tail = failed_line(status);
  ASSERT_GE(text.size(), tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// What the initrd came from and that it was measured are information; only a failure is
// shown at the default threshold.
TEST(InitrdLoadAndPublish, AtTheDefaultThresholdOnlyAFailureIsShown) {
  for (bool fails : {false, true}) {
    Rig r;
    log_threshold = THRESHOLD_DEFAULT;
    FakeTcg2 tcg2(r.fw);
    r.provider(pattern(3000, 2));
    if (fails) r.fw.fail_call("InstallConfigurationTable", 1, EFI_ACCESS_DENIED);
    EXPECT_EQ(r.run(), fails ? EFI_ACCESS_DENIED : EFI_SUCCESS);
    // Measuring comes before the installation, so the event is there even when the installation
    // fails.
    EXPECT_EQ(tcg2.events().size(), 1u);
    EXPECT_EQ(r.fw.conout_text(), fails ? failed_line(EFI_ACCESS_DENIED) : "") << fails;
  }
}

// ---- the option's files -------------------------------------------------------------------

TEST(InitrdLoadAndPublish, OptionFilesAreJoinedWhenNoProviderAnswers) {
  struct Case {
    const char *name;
    const char *service;  // failed with EFI_NOT_FOUND once, or nullptr for no provider
  } cases[] = {
      {"no provider", nullptr},
      {"no handle on the media path", "LocateDevicePath"},
      {"no protocol on the handle", "HandleProtocol"},
      {"no pages below the limit for the provider", "AllocatePages"},
      {"a provider handle without an interface", ""},
  };
  for (const Case &c : cases) {
    Rig r;
    std::vector<uint8_t> a = pattern(5000, 5), b = pattern(70000, 6);
    // Three kinds of case: a call name fails once on a working provider, an empty name installs a
    // handle whose interface is null, and nullptr sets up no provider. The injected status is
    // EFI_NOT_FOUND, which is what leads on to the files; the same calls failing with other errors
    // end the run in FailuresAreReportedAndLeaveNothingBehind.
    if (c.service && *c.service) {
      r.provider(pattern(3000, 7));
      // Only the first call fails, so AllocatePages works again when the files need their pages.
      r.fw.fail_call(c.service, 1, EFI_NOT_FOUND);
    } else if (c.service) {
      EFI_HANDLE h = r.fw.add_handle();
      r.fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr);
      r.fw.install_device_path(h, fakefw::dp_join({fakefw::dp_vendor_media(TARPO_EFI_INITRD_MEDIA_GUID),
                                                   fakefw::dp_end()}));
    }
    r.own.add_file(u"a.img", a);
    r.own.add_file(u"b.img", b);
    r.option(u"initrd=a.img initrd=b.img");
    ASSERT_EQ(r.run(), EFI_SUCCESS) << c.name;
    std::vector<uint8_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(r.published(), joined) << c.name;
    r.expect_kernel_owns_only(joined.size());
    EXPECT_EQ(r.fw.conout_text(), FROM_OPTION) << c.name << ": nothing measured without TCG2";
    // At most the size query may have happened; the call that loads the data must not follow.
    if (r.lf2) EXPECT_LE(r.lf2->calls().size(), 1u) << c.name;
  }
}

// Having no initrd is a success, not an error: the caller sees EFI_SUCCESS with out unwritten and
// no table. noinitrd has to act before the provider is asked, hence the check for no calls.
TEST(InitrdLoadAndPublish, WithoutAnInitrdNothingHappens) {
  struct Case {
    const char *name;
    bool provider, noinitrd, with_image, empty_file, no_volume;
  } cases[] = {
      {"noinitrd with a provider", true, true, true, false, false},
      {"no provider, no option", false, false, true, false, false},
      {"no provider, no image", false, false, false, false, false},
      {"option naming an empty file", false, false, true, true, false},
      {"image volume without a file system", false, false, true, false, true},
  };
  for (const Case &c : cases) {
    Rig r;
    if (c.provider) r.provider(pattern(1000, 8));
    // Assigned in each case, false included, so the first case does not switch off the later ones.
    initrd_off = c.noinitrd;
    if (c.empty_file) r.own.add_file(u"empty.img", std::vector<uint8_t>{});
    if (c.empty_file || c.no_volume) r.option(u"initrd=empty.img");
    if (c.no_volume) r.fw.loaded_image()->DeviceHandle = r.fw.add_handle();
    EXPECT_EQ(r.run(ALL_ONES, c.with_image), EFI_SUCCESS) << c.name;
    r.expect_nothing_left(c.name);
    if (r.lf2) EXPECT_TRUE(r.lf2->calls().empty()) << c.name;
    // The file loader may explain its own trouble; this part adds nothing.
    EXPECT_EQ(r.fw.conout_text().find("initrd"), std::string::npos) << c.name;
    if (!c.no_volume) EXPECT_EQ(r.fw.conout_text(), "") << c.name;
  }
}

// ---- failures --------------------------------------------------------------------------------

TEST(InitrdLoadAndPublish, FailuresAreReportedAndLeaveNothingBehind) {
  // The probe counts as passed only with EFI_BUFFER_TOO_SMALL; even EFI_SUCCESS is a failure
  // there. What the provider itself answers becomes EFI_LOAD_ERROR, so its EFI_NOT_FOUND is not
  // mistaken for a missing provider, while errors of the firmware services come back unchanged.
  struct Case {
    const char *name;
    const char *service;  // failed once with `injected`, or nullptr
    EFI_STATUS injected;
    EFI_STATUS probe, load;  // the provider's answers
    EFI_STATUS expected;
    uint64_t claimed = 0;  // the length a successful load reports; 0: what it copied
  } cases[] = {
      {"LocateDevicePath", "LocateDevicePath", EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS,
       EFI_DEVICE_ERROR},
      {"HandleProtocol", "HandleProtocol", EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS,
       EFI_OUT_OF_RESOURCES},
      {"probe answers success", nullptr, 0, EFI_SUCCESS, EFI_SUCCESS, EFI_LOAD_ERROR},
      {"probe answers not found", nullptr, 0, EFI_NOT_FOUND, EFI_SUCCESS, EFI_LOAD_ERROR},
      {"pages", "AllocatePages", EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS,
       EFI_OUT_OF_RESOURCES},
      {"load", nullptr, 0, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
      {"load not found", nullptr, 0, EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND, EFI_LOAD_ERROR},
      // More than the buffer it was given: measuring or publishing that would reach past the
      // initrd's pages.
      {"load claims more than its buffer", nullptr, 0, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS,
       EFI_LOAD_ERROR, 1024 * KIB},
      {"record", "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS,
       EFI_OUT_OF_RESOURCES},
      {"installation", "InstallConfigurationTable", EFI_ACCESS_DENIED, EFI_BUFFER_TOO_SMALL,
       EFI_SUCCESS, EFI_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    Rig r;
    FakeLoadFile2 &p = r.provider(pattern(90 * KIB, 9));
    p.set_probe_status(c.probe);
    p.set_load_status(c.load);
    // The excessive claim is 1024 KiB against a buffer made for 90 KiB; 0 leaves the length as
    // copied.
    if (c.claimed) p.set_loaded_length(c.claimed);
    // A good file stands ready, so a wrong fallback would succeed and show up both in the status
    // and in opened().
    r.own.add_file(u"a.img", pattern(10, 1));
    r.option(u"initrd=a.img");
    if (c.service) r.fw.fail_call(c.service, 1, c.injected);
    EXPECT_EQ(r.run(), c.expected) << c.name;
    r.expect_nothing_left(c.name);
    // Only a failure after the load follows the message that the initrd was loaded.
    bool loaded = c.service && (std::string(c.service) == "AllocatePool" ||
                                std::string(c.service) == "InstallConfigurationTable");
    EXPECT_EQ(r.fw.conout_text(), (loaded ? FROM_PROVIDER : "") + failed_line(c.expected)) << c.name;
    EXPECT_TRUE(r.own.opened().empty()) << c.name << ": no fallback after a provider was found";
  }
}

// The pages were taken for 200 KiB but the load reports 10 bytes. Releasing by the reported length
// would leave pages behind, so the release has to go by the probed size.
TEST(InitrdLoadAndPublish, ShortLoadThatCannotBePublishedReleasesAllItsPages) {
  Rig r;
  r.provider(pattern(200 * KIB, 10)).set_loaded_length(10);
  r.fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(r.run(), EFI_OUT_OF_RESOURCES);
  r.expect_nothing_left("short load");
}

TEST(InitrdLoadAndPublish, OptionFailuresAreReportedAndOptionPagesReleased) {
  struct Case {
    const char *name;
    const char *service;
    EFI_STATUS injected;
  } cases[] = {
      {"missing file", nullptr, 0},
      {"record", "AllocatePool", EFI_OUT_OF_RESOURCES},
      {"installation", "InstallConfigurationTable", EFI_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    Rig r;
    r.own.add_file(u"a.img", pattern(3000, 2));
    r.option(c.service ? u"initrd=a.img" : u"initrd=missing.img");
    EFI_STATUS expected = c.injected;
    if (c.service) {
      // The file loader's own pool comes first; fail the one that follows it.
      r.fw.after_call("File.Read", [&r, &c] { r.fw.fail_call(c.service, 0, c.injected); });
    }
    EFI_STATUS st = r.run();
    // The status for a missing file is the file loader's choice and is not fixed here; it has to
    // be an error and has to be the one printed.
    if (!c.service) expected = st;
    EXPECT_TRUE(efi_error(st)) << c.name;
    EXPECT_EQ(st, expected) << c.name;
    r.expect_nothing_left(c.name);
    std::string text = r.fw.conout_text();
    std::string last = failed_line(st);
    // The file loader may print first, so only the end is compared, and the size check keeps the
    // unsigned subtraction from wrapping.
    ASSERT_GE(text.size(), last.size()) << c.name;
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << c.name;
  }
}

}  // namespace
