// Decompression: the workspace's life, the trailer, one-call decoding into the placed pages,
// and the decoder's errors from real damaged frames.
#include "boot/unpack.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "firmware/pages.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_payload.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

// The console turns every line feed into CR LF.
std::string on_console(std::string text) {
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
    text.insert(at, "\r");
  return text;
}

// Half noise, half runs: enough for several zstd blocks of both kinds.
std::vector<uint8_t> test_kernel(size_t size) {
  std::vector<uint8_t> k(size);
  std::mt19937 rng(7);
  for (size_t i = 0; i < size; i++) k[i] = (i / 4096) % 2 ? uint8_t(rng()) : uint8_t(i / 512);
  return k;
}

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    fw_.install_as_current_table();
    fake_cpu_reset();
    fake_payload_set_code_size(0x10000);
    unpack_workspace = 0;
    unpack_workspace_size = 0;
  }
  uint64_t pages_for(uint64_t bytes, uint8_t fill) {
    EFI_PHYSICAL_ADDRESS at = 0;
    EXPECT_EQ(fw_.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderCode,
                                                 (bytes + 4095) / 4096, &at),
              EFI_SUCCESS);
    std::memset(reinterpret_cast<void *>(at), fill, bytes);
    return at;
  }
  size_t outstanding_pages_of(uint64_t size) {
    size_t n = 0;
    for (const Allocation &a : fw_.outstanding()) n += !a.pool && a.size == size;
    return n;
  }
  FakeFirmware fw_;
};

TEST_F(Unpack, PrepareAllocatesTheWorkspaceAndReadsTheTrailer) {
  // The trailer is read byte by byte: any alignment, no sign extension.
  fake_payload_set(fake_payload_pack(test_kernel(1000), 0x89abcdef));
  uint64_t size = 0;
  ASSERT_EQ(unpack_prepare(&size), EFI_SUCCESS);
  EXPECT_EQ(size, 0x89abcdefull);
  EXPECT_EQ(unpack_workspace_size, ZSTD_estimateDCtxSize());
  ASSERT_NE(unpack_workspace, 0u);
  EXPECT_EQ(unpack_workspace % 0x10000, 0u);
  bool found = false;
  for (const Allocation &a : fw_.outstanding())
    if (a.address == unpack_workspace) {
      found = true;
      EXPECT_FALSE(a.pool);
      EXPECT_EQ(a.type, uint32_t(EfiLoaderData));
      EXPECT_EQ(a.size, granule_round_up(ZSTD_estimateDCtxSize()));
    }
  EXPECT_TRUE(found);
}

TEST_F(Unpack, PrepareFailureHoldsNothingAndSaysNothing) {
  fake_payload_set(fake_payload_pack(test_kernel(1000), 1000));
  fw_.fail_call("AllocatePages", 0, EFI_OUT_OF_RESOURCES);
  uint64_t size = 0x5a5a;
  EXPECT_EQ(unpack_prepare(&size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(size, 0x5a5au);
  EXPECT_EQ(unpack_workspace, 0u);
  EXPECT_TRUE(fw_.outstanding().empty()) << fw_.describe_outstanding();
  EXPECT_EQ(fw_.conout_text(), "");
}

TEST_F(Unpack, DecodesIntoThePlacedPagesAndReleasesTheWorkspace) {
  struct Case {
    size_t kernel;
    uint64_t capacity;  // a frame shorter than the capacity still succeeds
  };
  for (Case c : {Case{300000, 300000}, Case{70000, 200000}}) {
    SCOPED_TRACE(c.kernel);
    std::vector<uint8_t> kernel = test_kernel(c.kernel);
    fake_payload_set(fake_payload_pack(kernel, uint32_t(c.capacity), 19));
    fake_cpu_reset();
    uint64_t size = 0;
    ASSERT_EQ(unpack_prepare(&size), EFI_SUCCESS);
    ASSERT_EQ(size, c.capacity);
    uint64_t dest = pages_for(size, 0xa5);
    ASSERT_EQ(unpack_payload(dest, size), EFI_SUCCESS);
    const uint8_t *out = reinterpret_cast<const uint8_t *>(dest);
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), out));
    for (uint64_t i = c.kernel; i < c.capacity; i++) ASSERT_EQ(out[i], 0xa5) << i;
    EXPECT_EQ(outstanding_pages_of(granule_round_up(unpack_workspace_size)), 0u);
    EXPECT_EQ(unpack_workspace, 0u);
    // The code is prepared only after a good decode.
    EXPECT_EQ(fake_cpu().barrier_order().size(), 4u);
    EXPECT_EQ(fw_.conout_text(), "");
    fw_.boot_services()->FreePages(dest, (size + 4095) / 4096);
  }
}

struct Damage {
  const char *name;
  int status;  // zstd's error number, as printed
  void (*apply)(std::vector<uint8_t> &payload, uint64_t &capacity);
};

// Layout of our frames: 4 magic bytes, the frame header descriptor, the window descriptor
// (no content size, so no single-segment frame), then the first 3-byte block header; the
// 4-byte content checksum closes the frame and the 4-byte trailer follows it.
const Damage DAMAGES[] = {
    {"destination too small", 70, [](std::vector<uint8_t> &, uint64_t &cap) { cap -= 1; }},
    {"reserved block type", 20, [](std::vector<uint8_t> &p, uint64_t &) { p[6] |= 0x06; }},
    {"checksum mismatch", 22, [](std::vector<uint8_t> &p, uint64_t &) { p[p.size() - 5] ^= 0x40; }},
};

TEST_F(Unpack, DecoderErrorsAreReportedWithZstdsNumber) {
  std::vector<uint8_t> kernel = test_kernel(200000);
  for (const Damage &d : DAMAGES) {
    SCOPED_TRACE(d.name);
    fw_.clear_conout();
    fake_cpu_reset();
    std::vector<uint8_t> payload = fake_payload_pack(kernel, uint32_t(kernel.size()));
    uint64_t capacity = kernel.size();
    d.apply(payload, capacity);
    fake_payload_set(payload);
    uint64_t size = 0;
    ASSERT_EQ(unpack_prepare(&size), EFI_SUCCESS);
    uint64_t dest = pages_for(capacity, 0);
    EXPECT_EQ(unpack_payload(dest, capacity), EFI_LOAD_ERROR);
    EXPECT_EQ(fw_.conout_text(),
              on_console("EFI stub: ERROR: ZSTD-decompression failed with status " +
                         std::to_string(d.status) + "\n"));
    EXPECT_EQ(outstanding_pages_of(granule_round_up(unpack_workspace_size)), 0u);
    EXPECT_TRUE(fake_cpu().events.empty());
    fw_.boot_services()->FreePages(dest, (capacity + 4095) / 4096);
  }
}

}  // namespace
