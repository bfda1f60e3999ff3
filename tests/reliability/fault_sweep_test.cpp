// Every firmware call of a whole boot, failed once. For each boot configuration the sweep
// first records a clean boot from zimg_entry to the kernel's entry, then boots again once for
// every call in it with just that call failing: with the status the firmware would give there,
// and again with EFI_OUT_OF_RESOURCES. Each run must end in the kernel or in an error status,
// leave allocated only what belongs to the kernel or to a table left installed, free nothing
// twice, call nothing after the exit but SetVirtualAddressMap and, between a stale exit and its
// retry, nothing but the memory map.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boot/entry.h"
#include "boot/unpack.h"
#include "firmware/optfiles.h"
#include "firmware/pages.h"
#include "tables/initrd.h"
#include "tests/fakefw/fake_conin.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_fs.h"
#include "tests/fakefw/fake_gop.h"
#include "tests/fakefw/fake_loadfile2.h"
#include "tests/fakefw/fake_memattr.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_payload.h"
#include "tests/fakefw/fake_pci.h"
#include "tests/fakefw/fake_smbios.h"
#include "tests/fakefw/fake_tcg.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

constexpr uint64_t KERNEL_SIZE = 0x30000;
constexpr uint64_t INITRD_FILE_SIZE = 70000;
constexpr uint64_t PROVIDER_INITRD_SIZE = 5000;
constexpr uint64_t DEVICE_TREE_SIZE = 0x200000;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

uint64_t granules(uint64_t size) { return size == 0 ? 0 : ((size - 1) | 0xffff) + 1; }

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

std::vector<uint8_t> small_tree() {
  std::vector<uint8_t> tree(512);
  fdt_create_empty_tree(tree.data(), int(tree.size()));
  fdt_setprop_string(tree.data(), 0, "model", "sweep board");
  fdt_add_mem_rsv(tree.data(), 0x48000000, 0x10000);
  fdt_pack(tree.data());
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// A TCG 1.2 log of two events, served by TCG2 when the crypto-agile one is not offered.
std::vector<uint8_t> legacy_log() {
  std::vector<uint8_t> log(2 * 36, 0);
  for (int e = 0; e < 2; ++e) log[e * 36 + 28] = 4;  // EventSize 4
  return log;
}

// Everything a boot configuration can put into the firmware; it outlives the boot.
struct Rig {
  FakeFirmware fw;
  std::unique_ptr<FakeVolume> volume;
  std::unique_ptr<FakeTcg2> tcg2;
  std::unique_ptr<FakeCcMeasurement> cc;
  std::unique_ptr<FakeConIn> conin;
  std::unique_ptr<FakeGop> gop;
  std::unique_ptr<FakeSmbios> smbios;
  std::unique_ptr<FakePci> pci;
  std::unique_ptr<FakeLoadFile2> provider;
  std::unique_ptr<FakeMemoryAttributes> attributes;
  std::vector<uint8_t> log = legacy_log();
  uint64_t dtb_size = 0;  // the "dtb=" file the boot loads, 0 for none
  std::string command_line;

  static FirmwareOptions options() {
    FirmwareOptions o;
    o.regions = {{EfiConventionalMemory, 2048}, {EfiBootServicesData, 64}};
    return o;
  }
  Rig() : fw(options()) {
    EFI_MEMORY_DESCRIPTOR runtime{EfiRuntimeServicesData, 0, 0x7f000000, 0, 16,
                                  EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
    fw.add_descriptor(runtime);
  }
  void options_text(const std::string &text) {
    command_line = text;
    fw.set_load_options_utf16(utf16(text));
  }
  void own_volume() {
    volume = std::make_unique<FakeVolume>(fw);
    fw.loaded_image()->DeviceHandle = volume->handle();
  }
};

void with_files(Rig &r) {
  r.own_volume();
  std::vector<uint8_t> tree = small_tree();
  r.dtb_size = tree.size();
  r.volume->add_file(u"board.dtb", tree);
  r.volume->add_file(u"initrd.img", pattern(INITRD_FILE_SIZE, 3));
  r.options_text("console=ttyAMA0 initrd=initrd.img dtb=board.dtb");
}

void with_devices(Rig &r) {
  r.fw.install_rng();
  r.tcg2 = std::make_unique<FakeTcg2>(r.fw);
  EventLogAnswer answer;
  answer.location = reinterpret_cast<uint64_t>(r.log.data());
  answer.last_entry = answer.location + 36;
  r.tcg2->set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, answer);
  r.gop = std::make_unique<FakeGop>(
      r.fw, std::vector<FakeGopMode>{gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor),
                                     gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor)},
      0, true);
  r.smbios = std::make_unique<FakeSmbios>(r.fw);
  r.smbios->add(smbios_processor(0x100, 0x0a160001, 1, {"Ampere(TM) Altra(TM) Processor"}));
  r.pci = std::make_unique<FakePci>(r.fw);
  FakePciFunction bridge;
  bridge.bus = 1, bridge.class_word = 0x0604, bridge.command = 0x0007;
  FakePciFunction display;
  display.bus = 0, display.class_word = 0x0300, display.command = 0x0007;
  r.pci->add(bridge);
  r.pci->add(display);
  r.provider = std::make_unique<FakeLoadFile2>(r.fw, pattern(PROVIDER_INITRD_SIZE, 9));
  r.attributes = std::make_unique<FakeMemoryAttributes>(r.fw, EFI_MEMORY_XP);
  r.options_text("efi=disable_early_pci_dma video=efifb:auto");
}

// The mode list waits for a key; measurements go to the confidential-computing protocol;
// secure boot is on, so the "dtb=" file is refused unread.
void with_list_and_secure_boot(Rig &r) {
  r.own_volume();
  std::vector<uint8_t> tree = small_tree();
  r.dtb_size = tree.size();  // read after all when the secure-boot state cannot be read
  r.volume->add_file(u"board.dtb", tree);
  r.fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  r.fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
  r.cc = std::make_unique<FakeCcMeasurement>(r.fw);
  r.gop = std::make_unique<FakeGop>(
      r.fw, std::vector<FakeGopMode>{gop_mode(640, 480, PixelRedGreenBlueReserved8BitPerColor)}, 0);
  r.conin = std::make_unique<FakeConIn>(r.fw);
  r.conin->press({0, u'x'}, 2000000);
  r.options_text("video=efifb:list dtb=board.dtb");
}

struct BootConfig {
  const char *name;
  void (*setup)(Rig &);
};

const BootConfig CONFIGS[] = {
    {"default", [](Rig &) {}},
    {"initrd= and dtb= files", with_files},
    {"TPM, GOP, RNG, SMBIOS, PCI, LoadFile2, memory attributes", with_devices},
    {"nokaslr", [](Rig &r) { r.fw.install_rng(), r.options_text("nokaslr quiet"); }},
    {"mode list with a key, measurement by CC, secure boot on", with_list_and_secure_boot},
    {"stale map key at the first exit",
     [](Rig &r) {
       r.fw.install_rng();
       r.fw.fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
     }},
};

// What the firmware would answer when the call fails there.
EFI_STATUS plausible_failure(const std::string &call) {
  if (call == "AllocatePages" || call == "AllocatePool" || call == "InstallConfigurationTable")
    return EFI_OUT_OF_RESOURCES;
  if (call == "LocateProtocol" || call == "HandleProtocol" || call == "LocateDevicePath" ||
      call == "LocateHandleBuffer" || call == "GetVariable" || call == "File.Open")
    return EFI_NOT_FOUND;
  if (call == "ExitBootServices" || call == "GetMemoryMap") return EFI_INVALID_PARAMETER;
  if (call == "GetRNG" || call == "Smbios.GetNext") return EFI_NOT_READY;
  return EFI_DEVICE_ERROR;
}

// The calls that can be failed, in order (CopyMem and SetMem are only recorded).
std::vector<std::string> failable_calls(const FakeFirmware &fw) {
  std::vector<std::string> names;
  for (const std::string &c : fw.calls())
    if (c != "CopyMem" && c != "SetMem") names.push_back(c);
  return names;
}

// One allocation that may outlive the boot, and why.
struct Survivor {
  const char *what;
  uint64_t address;  // 0: any address
  uint64_t size;     // 0: any size
  uint32_t type;
  bool pool;
  bool seen = false;
};

const struct {
  const EFI_GUID *guid;
  const char *name;
  uint32_t type;
} STUB_TABLES[] = {
    {&TARPO_EFI_DISPLAY_INFO_TABLE_GUID, "display-information table", EfiACPIReclaimMemory},
    {&TARPO_EFI_MEASURE_LOG_TABLE_GUID, "event-log table", EfiACPIReclaimMemory},
    {&TARPO_EFI_INITRD_MEDIA_GUID, "initrd table", EfiLoaderData},
    {&TARPO_EFI_BOOT_SEED_TABLE_GUID, "random-seed table", EfiACPIReclaimMemory},
    {&TARPO_EFI_RESERVATION_TABLE_GUID, "memory-reservation table", EfiLoaderData},
    {&TARPO_EFI_MEMORY_MAP_TABLE_GUID, "memory-map record", EfiACPIReclaimMemory},
};

bool loaded(Rig &r, const std::u16string &name) {
  if (!r.volume) return false;
  for (const std::u16string &n : r.volume->opened())
    if (n == name) return true;
  return false;
}

bool dangling(Rig &r, void *table) {
  for (const Allocation &a : r.fw.outstanding())
    if (a.pool && a.address == reinterpret_cast<uint64_t>(table)) return false;
  return true;
}

// Installed tables whose record has been freed: the kernel would read freed memory.
std::vector<std::string> dangling_tables(Rig &r) {
  std::vector<std::string> names;
  for (const auto &t : STUB_TABLES)
    if (void *table = r.fw.table(*t.guid))
      if (dangling(r, table)) names.push_back(t.name);
  return names;
}

// The tables left installed own their records (and the initrd its pages); once the kernel is
// entered it also owns its pages, its tree, the command line, the runtime map and the "dtb="
// buffer. Anything else still allocated is a leak.
std::vector<Survivor> expected_survivors(Rig &r, bool entered) {
  std::vector<Survivor> s;
  for (const auto &t : STUB_TABLES)
    if (void *table = r.fw.table(*t.guid))
      if (!dangling(r, table))
        s.push_back({t.name, reinterpret_cast<uint64_t>(table), 0, t.type, true});
  if (auto *initrd = static_cast<zimg::InitrdLocationTable *>(r.fw.table(TARPO_EFI_INITRD_MEDIA_GUID)))
    if (initrd->load_length != 0)
      s.push_back({"initrd pages", initrd->load_address, granules(initrd->load_length),
                   EfiLoaderData, false});
  if (!entered) return s;
  const KernelEntry &k = fake_cpu().entries.back();
  s.push_back({"kernel pages", k.entry, granules(KERNEL_SIZE), EfiLoaderCode, false});
  s.push_back({"device tree", k.x0, DEVICE_TREE_SIZE, EfiLoaderData, false});
  s.push_back({"command line", 0, r.command_line.size() + 1, EfiLoaderData, true});
  if (r.fw.count("SetVirtualAddressMap") != 0)  // asked for, whatever it answered
    s.push_back({"runtime map", 0, 0, EfiLoaderData, true});
  if (r.dtb_size != 0 && loaded(r, u"board.dtb"))  // read only with secure boot known off
    s.push_back({"dtb= buffer", 0, granules(r.dtb_size), EfiLoaderData, false});
  return s;
}

// A refused release can leave a block larger than its owner asked for (the surplus of an
// aligned allocation that could not be given back): then the block need only contain it.
bool matches(const Survivor &s, const Allocation &a, bool loose) {
  if (s.seen || s.pool != a.pool || s.type != a.type) return false;
  if (loose && !a.pool)
    return s.address == 0 ? a.size >= s.size
                          : a.address <= s.address && s.address + s.size <= a.address + a.size;
  return (s.address == 0 || s.address == a.address) && (s.size == 0 || s.size == a.size);
}

// A release that the firmware refuses keeps its block: that block is the firmware's doing (and
// when every release is refused, so is every block).
void check_ownership(Rig &r, bool entered, const std::vector<Allocation> &before,
                     bool release_refused, bool refusals_throughout) {
  std::vector<Survivor> survivors = expected_survivors(r, entered);
  std::vector<std::string> leaks;
  for (const Allocation &a : r.fw.outstanding()) {
    bool firmware_own = false;
    for (const Allocation &b : before) firmware_own |= b.address == a.address && b.pool == a.pool;
    if (firmware_own) continue;
    bool owned = false;
    for (Survivor &s : survivors)  // exact addresses first, so a wildcard cannot steal them
      if (s.address != 0 && matches(s, a, release_refused)) s.seen = owned = true;
    for (Survivor &s : survivors)
      if (!owned && matches(s, a, release_refused)) s.seen = owned = true;
    if (!owned)
      leaks.push_back(std::string(a.pool ? "pool" : "pages") + " of " + std::to_string(a.size) +
                      " bytes, type " + std::to_string(a.type));
  }
  size_t allowed = !release_refused ? 0 : refusals_throughout ? leaks.size() : 2;
  EXPECT_LE(leaks.size(), allowed) << "leaked: " << ::testing::PrintToString(leaks);
  for (const Survivor &s : survivors)
    EXPECT_TRUE(s.seen) << "freed too early or of the wrong kind: " << s.what;
}

// Between the first ExitBootServices and the last only the map may be read again. After the
// exit has failed for good the boot's own failure path runs as prescribed: its messages and the
// display table's withdrawal, which strict UEFI firmware would no longer accept.
void check_exit_calls(Rig &r, bool entered) {
  const std::vector<std::string> &calls = r.fw.calls();
  size_t first = calls.size(), last = calls.size();
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i] == "ExitBootServices") {
      if (first == calls.size()) first = i;
      last = i;
    }
  for (size_t i = first + 1; i < last; ++i)
    EXPECT_EQ(calls[i], "GetMemoryMap") << "between the failed exit and its retry";
  EXPECT_TRUE(r.fw.calls_after_exit().empty())
      << "after the exit: " << ::testing::PrintToString(r.fw.calls_after_exit());
  if (entered)
    EXPECT_TRUE(r.fw.calls_in_exit_window().empty())
        << "in the exit window: " << ::testing::PrintToString(r.fw.calls_in_exit_window());
}

// The fault of one run: call k failing, or (with a service name) every call of that service.
struct Fault {
  bool armed = false;
  size_t index = 0;
  const char *service = nullptr;
  EFI_STATUS status = 0;
  std::string index_service;  // the name of call `index`, for the checks that depend on it
  // A second failure: the n-th call of this service (as counted in the run with the first).
  std::string then_service;
  int then_occurrence = 0;
  EFI_STATUS then_status = 0;
};

// A withdrawal that the firmware refuses may leave its table published (its record must then
// stay), unless the answer is EFI_NOT_FOUND: UEFI gives that only when the entry is gone.
bool withdrawal_may_fail(const Fault &fault) {
  const std::string install = "InstallConfigurationTable";
  bool first = fault.service ? fault.service == install : fault.index_service == install;
  return fault.armed && ((first && fault.status != EFI_NOT_FOUND) ||
                         (fault.then_service == install && fault.then_status != EFI_NOT_FOUND));
}

// The answers a second failure is given: the plausible one and, for InstallConfigurationTable
// (whose later calls are withdrawals on the failure paths), EFI_NOT_FOUND, which frees the record.
std::vector<EFI_STATUS> second_failures(const std::string &call) {
  std::vector<EFI_STATUS> statuses = {plausible_failure(call)};
  if (call == "InstallConfigurationTable") statuses.push_back(EFI_NOT_FOUND);
  return statuses;
}

uint64_t chosen_u64(const void *tree, const char *name) {
  int length = 0;
  const uint8_t *p = static_cast<const uint8_t *>(
      fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &length));
  uint64_t v = 0;
  for (int i = 0; p != nullptr && i < length; ++i) v = (v << 8) | p[i];
  return p == nullptr ? ~0ull : v;
}

// What the kernel reads first: a valid tree whose /chosen describes the map it was given.
void check_kernel_view(Rig &r, const KernelEntry &e) {
  const void *tree = reinterpret_cast<const void *>(e.x0);
  ASSERT_EQ(fdt_check_header(tree), 0);
  auto *record = static_cast<zimg::MemoryMapRecord *>(r.fw.table(TARPO_EFI_MEMORY_MAP_TABLE_GUID));
  ASSERT_NE(record, nullptr) << "the final memory map is installed";
  EXPECT_EQ(chosen_u64(tree, "tarpo,uefi-mmap-start"), reinterpret_cast<uint64_t>(record->map_descriptors));
  EXPECT_EQ(chosen_u64(tree, "tarpo,uefi-mmap-size"), uint32_t(record->memory_map_size));
  EXPECT_EQ(chosen_u64(tree, "tarpo,uefi-mmap-desc-size"), uint32_t(record->descriptor_size));
  EXPECT_EQ(chosen_u64(tree, "tarpo,uefi-mmap-desc-ver"), record->descriptor_version);
  EXPECT_EQ(record->memory_map_key, r.fw.map_key()) << "the map handed over is the one the exit took";
}

struct RunResult {
  std::vector<std::string> failable;
  bool entered;
};

void reset_stub_state() {
  reset_loader_options();
  fake_cpu_reset();
  zimg::optfiles_path_parser = nullptr;
  zimg::unpack_workspace = 0;
  zimg::unpack_workspace_size = 0;
}

RunResult boot_once(const BootConfig &config, const Fault &fault, bool release_refused = false,
                    bool close_refused = false) {
  reset_stub_state();
  Rig rig;
  config.setup(rig);
  std::vector<Allocation> before = rig.fw.outstanding();
  if (fault.armed && fault.service) rig.fw.fail_call(fault.service, 0, fault.status);
  if (fault.armed && !fault.service) rig.fw.fail_call_index(fault.index, fault.status);
  if (!fault.then_service.empty())
    rig.fw.fail_call(fault.then_service, fault.then_occurrence, fault.then_status);

  EFI_STATUS result = zimg_entry(rig.fw.image_handle(), rig.fw.system_table());

  bool entered = !fake_cpu().entries.empty();
  if (entered) {
    EXPECT_TRUE(rig.fw.exited()) << "the kernel entered with boot services still up";
    const KernelEntry &e = fake_cpu().entries.back();
    EXPECT_EQ(fake_cpu().entries.size(), 1u);
    EXPECT_TRUE(e.x1 == 0 && e.x2 == 0 && e.x3 == 0);
    check_kernel_view(rig, e);
  } else {
    EXPECT_TRUE((result & EFI_ERROR_BIT) != 0) << "no kernel, yet status " << std::hex << result;
    if (!withdrawal_may_fail(fault))  // else it stays, and must then keep its record
      EXPECT_EQ(rig.fw.table(TARPO_EFI_DISPLAY_INFO_TABLE_GUID), nullptr)
          << "the display table is withdrawn when the boot fails";
  }
  EXPECT_TRUE(rig.fw.faults().empty()) << ::testing::PrintToString(rig.fw.faults());
  if (rig.volume && !close_refused) EXPECT_EQ(rig.volume->open_handles(), 0u) << "files left open";
  if (rig.conin && !close_refused) EXPECT_EQ(rig.conin->open_events(), 0u) << "timer left open";
  std::vector<std::string> dangling = dangling_tables(rig);
  EXPECT_TRUE(dangling.empty()) << "installed but freed: " << ::testing::PrintToString(dangling);
  check_ownership(rig, entered, before, release_refused, fault.service != nullptr);
  check_exit_calls(rig, entered);
  RunResult r{failable_calls(rig.fw), entered};
  EXPECT_EQ(r.failable.size(), rig.fw.failable_count());
  reset_stub_state();
  return r;
}

bool is_release(const std::string &call) { return call == "FreePool" || call == "FreePages"; }
bool is_close(const std::string &call) { return call == "File.Close" || call == "CloseEvent"; }

class FaultSweep : public ::testing::TestWithParam<size_t> {
 protected:
  static void SetUpTestSuite() {
    fake_payload_set(fake_payload_pack(pattern(KERNEL_SIZE, 1), uint32_t(KERNEL_SIZE)));
    fake_payload_set_code_size(0x10000);
  }
};

TEST_P(FaultSweep, EveryCallFailedOnceEndsCleanly) {
  const BootConfig &config = CONFIGS[GetParam()];
  SCOPED_TRACE(config.name);
  RunResult clean = boot_once(config, Fault{});
  ASSERT_TRUE(clean.entered) << "the clean boot must reach the kernel";
  ASSERT_FALSE(HasFailure());
  size_t booted = 0, failed = 0;
  for (size_t k = 0; k < clean.failable.size(); ++k) {
    const std::string &call = clean.failable[k];
    EFI_STATUS plausible = plausible_failure(call);
    for (EFI_STATUS status : {plausible, EFI_OUT_OF_RESOURCES}) {
      SCOPED_TRACE("call " + std::to_string(k) + " (" + call + ") failing with " + hex(status));
      RunResult r =
          boot_once(config, Fault{true, k, nullptr, status, call}, is_release(call), is_close(call));
      (r.entered ? booted : failed)++;
      if (HasFailure()) return;  // the first broken run says enough
      if (plausible == EFI_OUT_OF_RESOURCES) break;
    }
  }
  std::printf("[ sweep    ] %s: %zu calls swept, %zu runs reached the kernel, %zu failed cleanly\n",
              config.name, clean.failable.size(), booted, failed);
}

// A service that fails every time from the start: exhausted pool, a dead console, a broken
// protocol. The boot must cope the same way as with one failure.
TEST_P(FaultSweep, EveryServiceFailingThroughoutEndsCleanly) {
  const BootConfig &config = CONFIGS[GetParam()];
  SCOPED_TRACE(config.name);
  RunResult clean = boot_once(config, Fault{});
  ASSERT_TRUE(clean.entered);
  std::set<std::string> services(clean.failable.begin(), clean.failable.end());
  for (const std::string &service : services) {
    EFI_STATUS status = plausible_failure(service);
    SCOPED_TRACE(service + " failing throughout with " + hex(status));
    boot_once(config, Fault{true, 0, service.c_str(), status}, is_release(service), is_close(service));
    if (HasFailure()) return;
  }
  std::printf("[ sweep    ] %s: %zu services failed throughout\n", config.name, services.size());
}

// Two failures in one boot: call k, then any later call of that run. A failure path whose own
// clean-up fails must still end cleanly.
TEST_P(FaultSweep, EveryPairOfFailuresEndsCleanly) {
  const BootConfig &config = CONFIGS[GetParam()];
  SCOPED_TRACE(config.name);
  RunResult clean = boot_once(config, Fault{});
  ASSERT_TRUE(clean.entered);
  size_t pairs = 0;
  for (size_t k = 0; k < clean.failable.size(); ++k) {
    const std::string &first = clean.failable[k];
    Fault one{true, k, nullptr, plausible_failure(first), first};
    RunResult run = boot_once(config, one, is_release(first), is_close(first));
    if (HasFailure()) return;
    std::map<std::string, int> seen;
    for (size_t j = 0; j < run.failable.size(); ++j) {
      const std::string &second = run.failable[j];
      int occurrence = ++seen[second];
      if (j <= k) continue;
      for (EFI_STATUS status : second_failures(second)) {
        Fault two = one;
        two.then_service = second, two.then_occurrence = occurrence;
        two.then_status = status;
        SCOPED_TRACE("call " + std::to_string(k) + " (" + first + "), then " + second + " #" +
                     std::to_string(occurrence) + " failing with " + hex(status));
        boot_once(config, two, is_release(first) || is_release(second),
                  is_close(first) || is_close(second));
        ++pairs;
        if (HasFailure()) return;
      }
    }
  }
  std::printf("[ sweep    ] %s: %zu pairs of failures\n", config.name, pairs);
}

INSTANTIATE_TEST_SUITE_P(Configurations, FaultSweep,
                         ::testing::Range<size_t>(0, sizeof CONFIGS / sizeof CONFIGS[0]));

}  // namespace
