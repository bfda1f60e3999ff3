// The fake firmware itself: every other test leans on its map keys, allocation tracking,
// fault injection and exit behaviour, so those must hold like real firmware's.
#include "tests/fakefw/fakefw.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fakefw {
namespace {

// Drives a simulated UEFI firmware through its boot and runtime service tables and checks the
// statuses, outputs and records it leaves. Each test builds its own FakeFirmware, so no state
// passes between tests. Calls go through the service pointers as a loader would make them, and the
// results are then compared with the fake's own view: map, outstanding allocations, faults, call
// counts and exit lists. Fixed-address regions let tests predict exact page addresses, while the
// default firmware supplies memory that can really be written.
constexpr uint64_t PAGE = 4096;

// Replaces just the region list and keeps every other option at its default. The addresses passed
// in, such as 0x40000000, are plain numbers to compare against and are not dereferenced by these
// tests.
FirmwareOptions unbacked(std::vector<RegionSpec> regions) {
  FirmwareOptions o;
  o.regions = std::move(regions);
  return o;
}

// Reads the current map key with the usual two calls: a zero-size probe learns the size, then a
// buffer of that size receives the map. Nothing goes through the boot services in between, so the
// probed size still fits. Failures are reported by EXPECT, so the caller still gets a value back.
uint64_t key_of(EFI_BOOT_SERVICES *bs) {
  UINTN size = 0, key = 0, dsize = 0;
  uint32_t version = 0;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                             &dsize, &version),
            EFI_SUCCESS);
  return key;
}

TEST(FakeMemoryMap, SizeProbeThenFillWithFirmwareStride) {
  FakeFirmware fw(unbacked({{EfiConventionalMemory, 256, EFI_MEMORY_WB, 0x40000000, false},
                            {EfiRuntimeServicesData, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, 0x50000000, false}}));
  auto *bs = fw.boot_services();
  UINTN size = 0, key = 0, dsize = 0;
  uint32_t version = 0;
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
  // Two regions give two descriptors at a 48-byte stride, 96 bytes in total. The stride is larger
  // than the 40-byte descriptor struct, so code that steps by sizeof instead of the returned
  // descriptor size would misread the second entry.
  EXPECT_EQ(size, 2 * 48u);
  EXPECT_EQ(dsize, 48u);
  std::vector<uint8_t> buffer(size - 1);
  // The short attempt uses its own size variable because the call writes the needed size back;
  // `size` stays 96 for the real read below.
  UINTN short_size = buffer.size();
  EXPECT_EQ(bs->GetMemoryMap(&short_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                             &dsize, &version),
            EFI_BUFFER_TOO_SMALL);
  buffer.resize(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key, &dsize,
                             &version),
            EFI_SUCCESS);
  EFI_MEMORY_DESCRIPTOR second;
  // The second entry starts one stride in, at byte 48. Copying it out avoids an unaligned or
  // aliased read through the byte buffer.
  std::memcpy(&second, buffer.data() + 48, sizeof second);
  EXPECT_EQ(second.Type, EfiRuntimeServicesData);
  EXPECT_EQ(second.PhysicalStart, 0x50000000u);
  EXPECT_EQ(key, fw.map_key());
}

TEST(FakeMemoryMap, KeyChangesWheneverTheMapDoes) {
  FakeFirmware fw(unbacked({{EfiConventionalMemory, 1024, EFI_MEMORY_WB, 0x40000000, false}}));
  auto *bs = fw.boot_services();
  uint64_t k0 = key_of(bs);
  EXPECT_EQ(key_of(bs), k0) << "reading the map must not change it";
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &a), EFI_SUCCESS);
  uint64_t k1 = key_of(bs);
  EXPECT_NE(k1, k0);
  // Freeing restores the original layout, yet the key must still move on from k1: it marks a
  // change, not the contents of the map.
  ASSERT_EQ(bs->FreePages(a, 4), EFI_SUCCESS);
  uint64_t k2 = key_of(bs);
  EXPECT_NE(k2, k1);
  fw.touch_map();
  EXPECT_NE(key_of(bs), k2);
}

TEST(FakePages, AllocationsSplitAndFreesMergeDescriptors) {
  FakeFirmware fw(unbacked({{EfiConventionalMemory, 1024, EFI_MEMORY_WB, 0x40000000, false}}));
  auto *bs = fw.boot_services();
  // For AllocateMaxAddress the input is the highest address the run may touch, inclusive. With
  // 0x400fffff two pages end exactly there, so they start at 0x400fe000.
  EFI_PHYSICAL_ADDRESS top = 0, below = 0x40100000 - 1, at = 0x40010000;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &top), EFI_SUCCESS);
  EXPECT_EQ(top, 0x40000000u + 1020 * PAGE) << "any pages come from the top";
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &below), EFI_SUCCESS);
  EXPECT_EQ(below, 0x40100000u - 2 * PAGE);
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &at), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS taken = 0x40010000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &taken), EFI_NOT_FOUND);
  // By page number: free 0-15, code 16, free 17-253, data 254-255, free 256-1019, loader data
  // 1020-1023.
  EXPECT_EQ(fw.memory_map().size(), 6u);  // free, code, free, data, free, loader data
  EXPECT_EQ(bs->FreePages(at + PAGE, 1), EFI_NOT_FOUND) << "never allocated";
  // One fault, from the bad free alone: the refused AllocatePages before it is an ordinary error
  // and is not recorded as misuse.
  EXPECT_EQ(fw.faults().size(), 1u);
  // Frees pages 1021 and 1022 out of the run 1020-1023, leaving an allocated page on each side.
  // Those two are then freed separately, so tracking has to work per page range and not per
  // original allocation.
  ASSERT_EQ(bs->FreePages(top + PAGE, 2), EFI_SUCCESS) << "part of a run may be freed";
  ASSERT_EQ(bs->FreePages(top, 1), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePages(top + 3 * PAGE, 1), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePages(below, 2), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePages(at, 1), EFI_SUCCESS);
  // Whatever the order of the frees, neighbouring free ranges must join again until the single
  // 1024-page descriptor is back.
  ASSERT_EQ(fw.memory_map().size(), 1u);
  EXPECT_EQ(fw.memory_map()[0].NumberOfPages, 1024u);
  EXPECT_EQ(bs->FreePages(at, 1), EFI_NOT_FOUND) << "double free";
  EXPECT_EQ(fw.faults().size(), 2u);
  EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
}

TEST(FakePages, RefusalsLikeRealFirmware) {
  FakeFirmware fw(unbacked({{EfiConventionalMemory, 16, EFI_MEMORY_WB, 0x40000000, false}}));
  auto *bs = fw.boot_services();
  // One refusal per row against a region of 16 free pages, 0x40000000 to 0x4000ffff. In order: one
  // page too many; a limit one byte short of the first page's end; an address that is not page
  // aligned; two pages starting at the last page; and two memory types that may not be allocated.
  struct Case {
    EFI_ALLOCATE_TYPE kind;
    uint32_t type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
    EFI_STATUS expected;
  } cases[] = {
      {AllocateAnyPages, EfiLoaderData, 17, 0, EFI_OUT_OF_RESOURCES},
      {AllocateMaxAddress, EfiLoaderData, 1, 0x40000ffe, EFI_OUT_OF_RESOURCES},
      {AllocateAddress, EfiLoaderData, 1, 0x40000800, EFI_INVALID_PARAMETER},
      {AllocateAddress, EfiLoaderData, 2, 0x4000f000, EFI_NOT_FOUND},
      {AllocateAnyPages, EfiConventionalMemory, 1, 0, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiMaxMemoryType, 1, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    // The address is both input and output, so each call gets a copy and the row stays const.
    EFI_PHYSICAL_ADDRESS a = c.address;
    EXPECT_EQ(bs->AllocatePages(c.kind, static_cast<EFI_MEMORY_TYPE>(c.type), c.pages, &a), c.expected)
        << c.kind << " " << c.pages << " @" << std::hex << c.address;
  }
  EFI_PHYSICAL_ADDRESS a = 0x40000fff;  // the last byte of the first page: one page fits
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &a), EFI_SUCCESS);
  EXPECT_EQ(a, 0x40000000u);
}

TEST(FakePool, TracksTypesAndRecordsBadFrees) {
  FakeFirmware fw;
  auto *bs = fw.boot_services();
  void *p = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 100, &p), EFI_SUCCESS);
  // Stops the test here if the list is empty, since the next lines index its first entry.
  ASSERT_EQ(fw.outstanding().size(), 1u);
  EXPECT_EQ(fw.outstanding()[0].type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.outstanding()[0].size, 100u);
  int local = 0;
  // A stack address never came from AllocatePool, so it must be refused and recorded as a fault,
  // as must the second free of p below. Together they make the two faults counted at the end.
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(p), EFI_INVALID_PARAMETER) << "double free";
  EXPECT_EQ(fw.faults().size(), 2u);
  EXPECT_TRUE(fw.outstanding().empty());
}

TEST(FakeMemory, BackedRegionsLieInTheArena) {
  FakeFirmware fw;
  auto map = fw.memory_map();
  ASSERT_EQ(map.size(), 1u);
  // The default region starts on a 2 MiB boundary.
  EXPECT_EQ(map[0].PhysicalStart % (2u << 20), 0u);
  EXPECT_TRUE(fw.is_backed(map[0].PhysicalStart, map[0].NumberOfPages * PAGE));
  // One byte past the end is enough to fail: the whole range has to be backed, not just its start.
  EXPECT_FALSE(fw.is_backed(map[0].PhysicalStart, map[0].NumberOfPages * PAGE + 1));
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
  // The returned physical address is used directly as a pointer, which works only because backed
  // memory lives in this process.
  std::memset(reinterpret_cast<void *>(a), 0x5a, PAGE);  // writable
}

TEST(FakeFaults, ByNameOccurrenceAndIndex) {
  FakeFirmware fw;
  auto *bs = fw.boot_services();
  void *p = nullptr;
  // Occurrences count from one, so the first AllocatePool succeeds and the second fails.
  fw.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.outstanding().size(), 1u) << "an injected failure does no work";
  fw.clear_faults();
  size_t next = fw.failable_count();
  // Indexes count from zero over the failable calls, so the count so far is the index of the next
  // one. The first Stall therefore takes `next` and succeeds, and the second takes `next + 1` and
  // fails.
  fw.fail_call_index(next + 1, EFI_DEVICE_ERROR);
  bs->CopyMem(&p, &p, sizeof p);  // not failable: does not move the index
  EXPECT_EQ(bs->Stall(1), EFI_SUCCESS);
  EXPECT_EQ(bs->Stall(1), EFI_DEVICE_ERROR);
  // The per-name count includes calls that were made to fail.
  EXPECT_EQ(fw.count("Stall"), 2u);
  EXPECT_EQ(fw.count("CopyMem"), 1u);
  // Only the Stall that succeeded moved the clock; the injected failure added no time.
  EXPECT_EQ(fw.now_us(), 1u);
}

TEST(FakeFaults, AfterCallHookSeesTheWorkDone) {
  FakeFirmware fw(unbacked({{EfiConventionalMemory, 64, EFI_MEMORY_WB, 0x40000000, false}}));
  auto *bs = fw.boot_services();
  size_t seen = 0;
  // The hook runs once the allocation is in the map, so it sees two descriptors, 63 free pages and
  // 1 allocated. Run before the work it would see one.
  fw.after_call("AllocatePages", [&] { seen = fw.memory_map().size(); });
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
  EXPECT_EQ(seen, 2u);
}

TEST(FakeTables, InstallReplaceRemoveKeepSystemTableInStep) {
  FakeFirmware fw;
  auto *bs = fw.boot_services();
  EFI_SYSTEM_TABLE *st = fw.system_table();
  EFI_GUID a = guid_of("00000001-0000-0000-0000-000000000000"), b = guid_of("00000002-0000-0000-0000-000000000000");
  int x = 0, y = 0;
  EXPECT_EQ(bs->InstallConfigurationTable(&a, &x), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&b, &y), EFI_SUCCESS);
  // Installing a GUID that is already present swaps its pointer in place: the count stays at 2 and
  // the entry keeps slot 0.
  EXPECT_EQ(bs->InstallConfigurationTable(&a, &y), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_TRUE(st->ConfigurationTable[0].VendorGuid == a);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &y);
  // A null table removes the entry and closes the gap, so b moves to slot 0. Removing it again
  // finds nothing.
  EXPECT_EQ(bs->InstallConfigurationTable(&a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&a, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_TRUE(st->ConfigurationTable[0].VendorGuid == b);
  EXPECT_EQ(fw.table(a), nullptr);
}

// Builds a device path from nodes given as type, subtype, then payload. Each gets a 4-byte header
// whose length covers header and payload: {4, 3, 0xbb, 0xcc} becomes 04 03 06 00 bb cc. The high
// length byte is fixed at 0, so a payload may hold at most 251 bytes, and every node needs at
// least its two leading bytes.
std::vector<uint8_t> path_of(std::initializer_list<std::vector<uint8_t>> nodes) {
  std::vector<uint8_t> out;
  for (auto &n : nodes) {
    out.push_back(n[0]);
    out.push_back(n[1]);
    out.push_back(static_cast<uint8_t>(n.size() + 4 - 2));
    out.push_back(0);
    out.insert(out.end(), n.begin() + 2, n.end());
  }
  out.insert(out.end(), {DEVICE_PATH_TYPE_END, DEVICE_PATH_SUBTYPE_END_ENTIRE, 4, 0});
  return out;
}

TEST(FakeHandles, LocateDevicePathTakesTheLongestPrefix) {
  FakeFirmware fw;
  auto *bs = fw.boot_services();
  EFI_GUID proto = guid_of("12345678-0000-0000-0000-000000000000");
  std::vector<uint8_t> n1 = {1, 1, 0xaa}, n2 = {4, 3, 0xbb, 0xcc}, n3 = {4, 4, 'a', 0};
  EFI_HANDLE shorter = fw.add_handle(), longer = fw.add_handle(), other = fw.add_handle();
  fw.install_device_path(shorter, path_of({n1}));
  fw.install_device_path(longer, path_of({n1, n2}));
  // This path matches the request completely, so choosing it would show that the protocol check
  // was skipped.
  fw.install_device_path(other, path_of({n1, n2, n3}));  // lacks the protocol
  int iface = 0;
  fw.install_protocol(shorter, proto, &iface);
  fw.install_protocol(longer, proto, &iface);
  auto wanted = path_of({n1, n2, n3});
  // The call moves dp past the matched nodes, so dp points into `wanted` and that vector has to
  // stay alive and unchanged.
  auto *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(wanted.data());
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&proto, &dp, &found), EFI_SUCCESS);
  EXPECT_EQ(found, longer);
  // The remainder starts after n1 and n2: two 4-byte headers plus payloads of 1 and 2 bytes,
  // offset 11.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(dp), wanted.data() + 2 * 4 + 1 + 2);
  auto partial = path_of({n1, n3});  // only the first node matches the longer handle's path
  dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(partial.data());
  ASSERT_EQ(bs->LocateDevicePath(&proto, &dp, &found), EFI_SUCCESS);
  EXPECT_EQ(found, shorter);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(dp), partial.data() + 4 + 1);
  auto unrelated = path_of({n3});
  dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(unrelated.data());
  EXPECT_EQ(bs->LocateDevicePath(&proto, &dp, &found), EFI_NOT_FOUND);
}

TEST(FakeHandles, LocateHandleBufferIsCallerPool) {
  FakeFirmware fw;
  auto *bs = fw.boot_services();
  EFI_GUID proto = guid_of("12345678-0000-0000-0000-000000000001");
  int iface = 0;
  EFI_HANDLE h1 = fw.add_handle(), h2 = fw.add_handle();
  fw.install_protocol(h1, proto, &iface);
  fw.install_protocol(h2, proto, &iface);
  UINTN n = 0;
  EFI_HANDLE *list = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &proto, nullptr, &n, &list), EFI_SUCCESS);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(list[0], h1);
  EXPECT_EQ(list[1], h2);
  // The returned list is itself a pool allocation, so the caller owns it and must release it with
  // FreePool.
  EXPECT_EQ(fw.outstanding().size(), 1u);
  EXPECT_EQ(bs->FreePool(list), EFI_SUCCESS);
  void *got = nullptr;
  // The handle exists but lacks the protocol, hence unsupported; the search below finds no handle
  // with it at all, hence not found.
  EXPECT_EQ(bs->HandleProtocol(h1, &EFI_RNG_PROTOCOL_GUID, &got), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &got), EFI_NOT_FOUND);
}

TEST(FakeVariables, SizesAttributesAndDelete) {
  FakeFirmware fw;
  auto *rt = fw.runtime_services();
  auto name = utf16("RandomSeed");
  uint8_t data[5] = {1, 2, 3, 4, 5}, out[8] = {};
  uint32_t attrs = 0;
  UINTN size = 2;
  EXPECT_EQ(rt->GetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, &attrs, &size, out), EFI_NOT_FOUND);
  ASSERT_EQ(rt->SetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, 5, data),
            EFI_SUCCESS);
  // `size` is still 2 after the failed lookup, too small for 5 bytes. The call reports the size
  // needed.
  EXPECT_EQ(rt->GetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, &attrs, &size, out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  size = sizeof out;
  ASSERT_EQ(rt->GetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, &attrs, &size, out), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attrs, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(out[4], 5);
  // Zero attributes and zero size delete the variable.
  EXPECT_EQ(rt->SetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw.has_variable(name, EFI_GLOBAL_VARIABLE));
}

TEST(FakeExit, StaleKeyRefusedThenTablesClearedAndLateCallsRecorded) {
  FakeFirmware fw;
  auto *bs = fw.boot_services();
  uint64_t key = key_of(bs);
  // Makes the key just read stale, as any map change between reading the map and exiting would.
  fw.touch_map();
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw.exited());
  uint8_t a[4] = {1, 2, 3, 4}, b[4];
  bs->CopyMem(b, a, 4);  // not allowed between a failed and a successful exit
  // The key is read afresh inside the window. GetMemoryMap is permitted there, so it does not
  // appear in the list checked next.
  ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), key_of(bs)), EFI_SUCCESS);
  EXPECT_EQ(fw.calls_in_exit_window(), std::vector<std::string>{"CopyMem"});
  EFI_SYSTEM_TABLE *st = fw.system_table();
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->ConIn, nullptr);
  EXPECT_EQ(st->ConsoleOutHandle, nullptr);
  EXPECT_EQ(st->ConsoleInHandle, nullptr);
  void *p = nullptr;
  // The saved bs pointer still reaches the fake after the system table's pointer is cleared, so a
  // late call is refused and recorded instead of crashing. Only failure matters here, not which
  // status.
  EXPECT_NE(bs->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  std::vector<uint8_t> vmap(48 * 2);
  // 96 bytes at a 48-byte stride make two entries. This is a runtime service, valid after exit, so
  // it is not listed among the late calls.
  EXPECT_EQ(fw.runtime_services()->SetVirtualAddressMap(vmap.size(), 48, 1,
                                                        reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(vmap.data())),
            EFI_SUCCESS);
  EXPECT_EQ(fw.virtual_map().size(), 2u);
  EXPECT_EQ(fw.calls_after_exit(), std::vector<std::string>{"AllocatePool"});
}

TEST(FakeExit, InjectedExitFailureOpensTheWindowToo) {
  FakeFirmware fw;
  auto *bs = fw.boot_services();
  fw.fail_call("ExitBootServices", 1, EFI_DEVICE_ERROR);
  // The key is current, so the error can only come from the injection, and even so the exit counts
  // as attempted.
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key_of(bs)), EFI_DEVICE_ERROR);
  uint8_t b[1];
  bs->SetMem(b, 1, 0);
  void *p = nullptr;
  // Memory services stay usable after a failed exit, so neither this nor the FreePool below is
  // recorded; SetMem is.
  ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);  // still allowed
  ASSERT_EQ(bs->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(fw.calls_in_exit_window(), std::vector<std::string>{"SetMem"});
}

TEST(FakeConsoleAndRng, CaptureAndServe) {
  FakeFirmware fw;
  EFI_SYSTEM_TABLE *st = fw.system_table();
  std::u16string text = u"h\u00e9\U0001F600";
  // Added separately because a string literal cannot name a surrogate code point. In the UTF-8
  // capture it becomes U+FFFD, bytes ef bf bd, while the valid pair for U+1F600 becomes a single
  // four-byte sequence.
  text.push_back(0xd800);  // a lone surrogate
  st->ConOut->OutputString(st->ConOut, text.c_str());
  EXPECT_EQ(fw.conout_calls().size(), 1u);
  EXPECT_EQ(fw.conout_text(), "h\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd");
  fw.install_rng({7, 8, 9}, false);
  EFI_RNG_PROTOCOL *rng = nullptr;
  ASSERT_EQ(fw.boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng)),
            EFI_SUCCESS);
  uint8_t out[4] = {};
  EXPECT_EQ(rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, 4, out), EFI_UNSUPPORTED);
  ASSERT_EQ(rng->GetRNG(rng, nullptr, 4, out), EFI_SUCCESS);
  // The three bytes repeat once used up, and the sequence starts at 7, so the refused raw request
  // consumed none.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{7, 8, 9, 7}));
  // Both requests are logged, the refused one included.
  EXPECT_EQ(fw.rng_algorithms().size(), 2u);
}

TEST(FakeLoadedImage, LoadOptionsAsGiven) {
  FakeFirmware fw;
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  ASSERT_EQ(fw.boot_services()->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                               reinterpret_cast<void **>(&image)),
            EFI_SUCCESS);
  // The protocol hands out the fake's own object, so the option changes below show through this
  // one pointer.
  ASSERT_EQ(image, fw.loaded_image());
  EXPECT_EQ(image->SystemTable, fw.system_table());
  struct Case {
    std::u16string text;
    bool with_nul;
    uint32_t size;
  } cases[] = {{u"a b", true, 8}, {u"a b", false, 6}, {u"", true, 2}};
  for (const Case &c : cases) {
    fw.set_load_options_utf16(c.text, c.with_nul);
    EXPECT_EQ(image->LoadOptionsSize, c.size);
    ASSERT_NE(image->LoadOptions, nullptr);
    EXPECT_EQ(std::memcmp(image->LoadOptions, c.text.c_str(), c.size), 0);
  }
  // Three bytes are not a whole number of UTF-16 units; raw options must come through without
  // rounding or padding.
  const uint8_t odd[3] = {'a', 0, 'b'};
  fw.set_load_options(odd, 3);
  EXPECT_EQ(image->LoadOptionsSize, 3u);
  EXPECT_EQ(std::memcmp(image->LoadOptions, odd, 3), 0);
  EXPECT_NE(image->LoadOptions, static_cast<const void *>(odd)) << "a copy";
  fw.set_load_options(nullptr, 0);
  EXPECT_EQ(image->LoadOptions, nullptr);
  EXPECT_EQ(image->LoadOptionsSize, 0u);
}

}  // namespace
}  // namespace fakefw
