// Code preparation after decompression: the cache-clean decision and walk, the barrier order,
// and the memory-attribute sequence with each of its failure paths.
#include "boot/kernel_prepare.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_memattr.h"
#include "tests/fakefw/fake_payload.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

// The console turns every line feed into CR LF.
std::string on_console(std::string text) {
  // After the insert the line feed sits at at + 1, so the search resumes at at + 2; one less would
  // find the same line feed again without end. For a text of "a" and a line feed, at goes from 1
  // to 3.
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
    text.insert(at, "\r");
  return text;
}

constexpr uint64_t BASE = 0x40000000;
constexpr uint64_t CODE = 0x20000;
constexpr uint64_t SIZE = 0x50000;
constexpr uint64_t IDC = 1ull << 28;

// DminLine sits in bits 19:16 of CTR_EL0 and is the log2 of the line length in 4-byte words: 4
// gives 64 bytes. The base value has bit 28 clear, so a case has to OR in IDC itself.
uint64_t ctr_with_line(unsigned dminline) {
  return (0x8444c004 & ~(0xfull << 16)) | uint64_t(dminline) << 16;
}
// LoUIS, LoC and LoUU start at bits 21, 24 and 27 of CLIDR_EL1. The arguments are not masked, so a
// value above 7 would spill into the next field.
uint64_t clidr(unsigned louis, unsigned loc, unsigned louu) {
  return uint64_t(louis) << 21 | uint64_t(loc) << 24 | uint64_t(louu) << 27 | 0x23;
}

class KernelPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    fw_.install_as_current_table();
    fake_cpu_reset();
    // kernel_prepare_code is not passed a code size; it takes the payload's, which therefore has
    // to be set before the call.
    fake_payload_set_code_size(CODE);
  }
  FakeFirmware fw_;
};

struct CacheCase {
  const char *name;
  uint64_t ctr;
  uint64_t clidr;
  bool clean;
  bool reads_clidr;
};

// Cleaning is skipped when IDC is set, when LoC is 0, or when LoUIS and LoUU are both 0. IDC
// settles the matter alone, so CLIDR_EL1 is read only when IDC is clear.
TEST_F(KernelPrepare, CleansOnlyWhenTheProcessorNeedsIt) {
  const CacheCase cases[] = {
      {"idc set", ctr_with_line(4) | IDC, clidr(1, 2, 1), false, false},
      {"loc zero", ctr_with_line(4), clidr(1, 0, 1), false, true},
      {"louis and louu zero", ctr_with_line(4), clidr(0, 2, 0), false, true},
      {"louis only", ctr_with_line(4), clidr(1, 2, 0), true, true},
      {"louu only", ctr_with_line(4), clidr(0, 2, 1), true, true},
      {"all levels", ctr_with_line(4), clidr(7, 7, 7), true, true},
      // Each level field is three bits wide: a level of 4 is not 0.
      {"loc in its top bit", ctr_with_line(4), clidr(1, 4, 1), true, true},
      {"louis in its top bit", ctr_with_line(4), clidr(4, 2, 0), true, true},
      {"louu in its top bit", ctr_with_line(4), clidr(0, 2, 4), true, true},
  };
  for (const CacheCase &c : cases) {
    SCOPED_TRACE(c.name);
    fake_cpu_reset();
    fake_cpu().ctr_el0 = c.ctr;
    fake_cpu().clidr_el1 = c.clidr;
    kernel_prepare_code(BASE, SIZE);
    // DminLine 4 means 64-byte lines, so cleaning the code touches 0x20000 / 64 = 2048 lines; the
    // data region is left out.
    EXPECT_EQ(fake_cpu().dc_civac.size(), c.clean ? CODE / 64 : 0u);
    size_t clidr_reads = 0;
    for (const CpuEvent &e : fake_cpu().events) clidr_reads += e.op == CpuOp::ReadClidr;
    EXPECT_EQ(clidr_reads, c.reads_clidr ? 1u : 0u);
    // The invalidation sequence runs whether or not anything was cleaned.
    const std::vector<CpuOp> want = {CpuOp::DsbIsh, CpuOp::IcIalluis, CpuOp::DsbIsh, CpuOp::Isb};
    EXPECT_EQ(fake_cpu().barrier_order(), want);
  }
}

TEST_F(KernelPrepare, CleanWalksTheCodeRegionLineByLineBeforeTheBarrier) {
  for (unsigned dminline : {0u, 4u, 9u}) {
    SCOPED_TRACE(dminline);
    fake_cpu_reset();
    fake_cpu().ctr_el0 = ctr_with_line(dminline);
    kernel_prepare_code(BASE, SIZE);
    // The three values give lines of 4, 64 and 2048 bytes, so 32768, 2048 and 64 cleans.
    const uint64_t line = 4ull << dminline;
    const std::vector<uint64_t> &lines = fake_cpu().dc_civac;
    ASSERT_EQ(lines.size(), CODE / line);
    for (size_t i = 0; i < lines.size(); i++) ASSERT_EQ(lines[i], BASE + i * line) << i;
    // Every clean must be complete before the first barrier, so none may follow it.
    bool barrier_seen = false;
    for (const CpuEvent &e : fake_cpu().events) {
      if (e.op == CpuOp::DsbIsh) barrier_seen = true;
      if (e.op == CpuOp::DcCivac) ASSERT_FALSE(barrier_seen);
    }
  }
}

TEST_F(KernelPrepare, DamagedCodeSizeNeverReachesBeyondTheImage) {
  // The claimed code size is larger than the 0x50000-byte image, so both the cache walk and the
  // attribute calls must be cut off at its end.
  fake_payload_set_code_size(0x100000);
  FakeMemoryAttributes attrs(fw_, EFI_MEMORY_XP);
  kernel_prepare_code(BASE, SIZE);
  ASSERT_FALSE(fake_cpu().dc_civac.empty());
  EXPECT_LT(fake_cpu().dc_civac.back(), BASE + SIZE);
  for (const MemAttrCall &c : attrs.calls()) EXPECT_LE(c.base + c.length, BASE + SIZE) << c.service;
}

struct AttrCase {
  const char *name;
  uint64_t initial;          // how the firmware mapped the fresh pages
  const char *fail_service;  // nullptr: every call succeeds
  std::vector<std::string> services;
  const char *warning;  // nullptr: nothing printed
  uint64_t code_after;
  uint64_t data_after;
};

TEST_F(KernelPrepare, MemoryAttributesEndReadOnlyCodeAndNonExecutableData) {
  constexpr uint64_t WB = EFI_MEMORY_WB, XP = EFI_MEMORY_XP, RO = EFI_MEMORY_RO;
  // The code first becomes read-only, then loses XP if the firmware mapped it so; the data gets XP
  // only if it lacks it. After the Get, WB | XP therefore leads to Set, Clear and plain WB to Set,
  // Set. A failure on the code ends the sequence, so a failed Clear leaves the code at WB | XP |
  // RO.
  const AttrCase cases[] = {
      {"fresh pages non-executable",
       WB | XP,
       nullptr,
       {"Get", "Set", "Clear"},
       nullptr,
       WB | RO,
       WB | XP},
      {"fresh pages executable", WB, nullptr, {"Get", "Set", "Set"}, nullptr, WB | RO, WB | XP},
      {"get fails",
       WB,
       "GetMemoryAttributes",
       {"Get"},
       "WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000007\n",
       WB,
       WB},
      {"read-only fails",
       WB | XP,
       "SetMemoryAttributes",
       {"Get", "Set"},
       "WARNING: Failed to remap code region read-only\n",
       WB | XP,
       WB | XP},
      {"execute fails",
       WB | XP,
       "ClearMemoryAttributes",
       {"Get", "Set", "Clear"},
       "WARNING: Failed to remap code region executable\n",
       WB | XP | RO,
       WB | XP},
  };
  for (const AttrCase &c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirmware fw;
    fw.install_as_current_table();
    FakeMemoryAttributes attrs(fw, c.initial);
    if (c.fail_service) fw.fail_call(c.fail_service, 1, EFI_DEVICE_ERROR);
    kernel_set_memory_attrs(BASE, SIZE, CODE);
    std::vector<std::string> services;
    for (const MemAttrCall &call : attrs.calls()) services.push_back(call.service);
    EXPECT_EQ(services, c.services);
    EXPECT_EQ(fw.conout_text(), c.warning ? on_console(std::string("EFI stub: ") + c.warning) : "");
    // The first and last page of each region are probed, so a boundary that is off by one page
    // shows.
    EXPECT_EQ(attrs.attributes_at(BASE), c.code_after);
    EXPECT_EQ(attrs.attributes_at(BASE + CODE - 4096), c.code_after);
    EXPECT_EQ(attrs.attributes_at(BASE + CODE), c.data_after);
    EXPECT_EQ(attrs.attributes_at(BASE + SIZE - 4096), c.data_after);
  }
}

TEST_F(KernelPrepare, DataRegionFailureLeavesCodeReadOnlyAndWarns) {
  FakeMemoryAttributes attrs(fw_, EFI_MEMORY_WB);
  // From plain WB the first Set makes the code read-only and the second makes the data
  // non-executable, so failing the second one hits the data region.
  fw_.fail_call("SetMemoryAttributes", 2, EFI_DEVICE_ERROR);
  kernel_set_memory_attrs(BASE, SIZE, CODE);
  ASSERT_EQ(attrs.calls().size(), 3u);
  EXPECT_EQ(attrs.calls()[2].base, BASE + CODE);
  EXPECT_EQ(attrs.calls()[2].length, SIZE - CODE);
  EXPECT_EQ(fw_.conout_text(),
            on_console("EFI stub: WARNING: Failed to remap data region non-executable\n"));
  EXPECT_EQ(attrs.attributes_at(BASE), EFI_MEMORY_WB | EFI_MEMORY_RO);
  EXPECT_EQ(attrs.attributes_at(BASE + CODE), EFI_MEMORY_WB);
}

struct PageCase {
  const char *name;
  uint64_t size;       // the image's byte size
  uint32_t code_size;  // KERNEL_CODE_SIZE as the image carries it
  uint64_t initial;
  std::vector<MemAttrCall> calls;  // base as an offset from BASE
};

// Firmware refuses a change of anything but whole pages, so the ranges must end at the image's
// last page, and an image without data must not ask for a data region of no pages.
TEST_F(KernelPrepare, AttributeRangesCoverWholePages) {
  constexpr uint64_t WB = EFI_MEMORY_WB, XP = EFI_MEMORY_XP, RO = EFI_MEMORY_RO;
  const PageCase cases[] = {
      {"image ends inside a page",
       SIZE - 0x0f10,
       CODE,
       WB,
       {{"Get", 0, SIZE, WB}, {"Set", 0, CODE, RO}, {"Set", CODE, SIZE - CODE, XP}}},
      {"image ends one byte into a page",
       SIZE + 1,
       CODE,
       WB,
       {{"Get", 0, SIZE + 0x1000, WB},
        {"Set", 0, CODE, RO},
        {"Set", CODE, SIZE + 0x1000 - CODE, XP}}},
      {"image is all code", SIZE, uint32_t(SIZE), WB, {{"Get", 0, SIZE, WB}, {"Set", 0, SIZE, RO}}},
      {"damaged code size, image ends inside a page",
       SIZE - 0x0f10,
       0x100000,
       WB,
       {{"Get", 0, SIZE, WB}, {"Set", 0, SIZE, RO}}},
      {"damaged code size, fresh pages non-executable",
       SIZE - 0x0f10,
       0x100000,
       WB | XP,
       {{"Get", 0, SIZE, WB | XP}, {"Set", 0, SIZE, RO}, {"Clear", 0, SIZE, XP}}},
  };
  for (const PageCase &c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirmware fw;
    fw.install_as_current_table();
    fake_payload_set_code_size(c.code_size);
    FakeMemoryAttributes attrs(fw, c.initial);
    kernel_prepare_code(BASE, c.size);
    ASSERT_EQ(attrs.calls().size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); i++) {
      const MemAttrCall &seen = attrs.calls()[i], &want = c.calls[i];
      EXPECT_EQ(seen.service, want.service) << i;
      EXPECT_EQ(seen.base, BASE + want.base) << i;
      EXPECT_EQ(seen.length, want.length) << i;
      EXPECT_EQ(seen.attributes, want.attributes) << i;
    }
    EXPECT_EQ(fw.conout_text(), "");
    // The image's last page, partly filled, ends like the rest of its region.
    const uint64_t code = c.calls[1].length;
    const uint64_t last = BASE + c.size - 1;
    EXPECT_EQ(attrs.attributes_at(last), code > last - BASE ? WB | RO : WB | XP);
  }
}

TEST_F(KernelPrepare, WithoutTheProtocolNothingIsChangedOrPrinted) {
  kernel_prepare_code(BASE, SIZE);
  EXPECT_EQ(fw_.count("LocateProtocol"), 1u);
  EXPECT_EQ(fw_.conout_text(), "");
  // Found, but without an interface behind it: just as absent.
  fw_.install_protocol(fw_.add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr);
  kernel_prepare_code(BASE, SIZE);
  // The second run looks the protocol up again: its absence in the first run is not remembered.
  EXPECT_EQ(fw_.count("LocateProtocol"), 2u);
  EXPECT_EQ(fw_.conout_text(), "");
}

TEST_F(KernelPrepare, CallsCoverTheWholeImageAndItsTwoRegions) {
  FakeMemoryAttributes attrs(fw_, EFI_MEMORY_WB);
  // Going through kernel_prepare_code also shows that the payload's code size reaches the
  // attribute calls.
  kernel_prepare_code(BASE, SIZE);
  ASSERT_EQ(attrs.calls().size(), 3u);
  const MemAttrCall &get = attrs.calls()[0], &ro = attrs.calls()[1], &xp = attrs.calls()[2];
  EXPECT_EQ(get.base, BASE);
  EXPECT_EQ(get.length, SIZE);
  EXPECT_EQ(ro.base, BASE);
  EXPECT_EQ(ro.length, CODE);
  EXPECT_EQ(ro.attributes, EFI_MEMORY_RO);
  EXPECT_EQ(xp.attributes, EFI_MEMORY_XP);
}

}  // namespace
