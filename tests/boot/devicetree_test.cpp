// The kernel's device tree: where it comes from, what /chosen carries before and after the
// exit, what is stripped, and what every failure prints and releases.
#include "boot/devicetree.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/options.h"
#include "firmware/console.h"
#include "firmware/firmware.h"
#include "firmware/optfiles.h"
#include "tests/fakefw/fake_cpu.h"
#include "tests/fakefw/fake_fs.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

// Passed on as the kernel's entry point and compared later. Nothing needs to be loaded there,
// because the fake CPU records the jump.
constexpr uint64_t KERNEL = 0x48000000;
// The size of the page allocation that holds the kernel's tree, and so the upper bound for the
// finished tree.
constexpr uint64_t TWO_MIB = 0x200000;
const std::vector<uint8_t> RNG_BYTES = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

std::string on_console(std::string text) {
  // Stepping by two passes the inserted '\r' and the '\n' behind it. In "a\n" the newline moves
  // from 1 to 2 and the search goes on at 3; a step of one would find the same newline for ever.
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
    text.insert(at, "\r");
  return text;
}
std::string err(const std::string &text) { return on_console("EFI stub: ERROR: " + text + "\n"); }
std::string info(const std::string &text) { return on_console("EFI stub: " + text + "\n"); }
// The last line of every failing run, whatever was printed before it.
const std::string CLOSING = err("Failed to update FDT and exit boot services");
const std::string CONSTRUCT = err("Unable to construct new device tree.");

// A small source tree; `fill` adds to it after the root's "model".
std::vector<uint8_t> make_tree(const char *model, std::function<void(void *)> fill = {},
                               size_t room = 0x10000) {
  std::vector<uint8_t> buf(room);
  // These checks are EXPECTs because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(fdt_create_empty_tree(buf.data(), int(room)), 0);
  EXPECT_EQ(fdt_setprop_string(buf.data(), 0, "model", model), 0);
  if (fill) fill(buf.data());
  EXPECT_EQ(fdt_pack(buf.data()), 0);
  // After packing, the vector is trimmed to the size in the header, so a tree served as a file is
  // exactly as long as it claims.
  buf.resize(fdt_totalsize(buf.data()));
  return buf;
}

// A source that has its own /chosen with values the stub may or may not replace, and two
// memory reservations.
std::vector<uint8_t> rich_tree(const char *model) {
  return make_tree(model, [](void *t) {
    int chosen = fdt_add_subnode(t, 0, "chosen");
    fdt_setprop_string(t, chosen, "bootargs", "from-source");
    // Stored with its terminator, this is 8 bytes, as long as RNG_BYTES, so only the content tells
    // a kept seed from a replaced one.
    fdt_setprop_string(t, chosen, "kaslr-seed", "keepme!");
    fdt_setprop_string(t, chosen, "stdout-path", "/pl011");
    fdt_add_mem_rsv(t, 0x40000000, 0x1000);
    fdt_add_mem_rsv(t, 0x41000000, 0x2000);
  });
}

// Device tree values are big-endian. Building the number byte by byte works for both widths and
// for properties that are not aligned.
uint64_t be(const void *p, int width) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | b[i];
  return v;
}

struct Prop {
  bool present = false;
  std::vector<uint8_t> bytes;
  // The property must hold at least `width` bytes; the vector's end is not checked.
  uint64_t value(int width) const { return be(bytes.data(), width); }
  // Keeps the terminator that string properties carry, which is why the expected texts have '\0'
  // appended.
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};
// A missing node and a missing property both give present == false, while an empty property is
// present with no bytes. The bytes are copied, so the result does not depend on the tree
// afterwards.
Prop prop(const void *tree, const char *path, const char *name) {
  Prop p;
  int node = fdt_path_offset(tree, path);
  if (node < 0) return p;
  int len = 0;
  const void *v = fdt_getprop(tree, node, name, &len);
  if (!v) return p;
  p.present = true;
  p.bytes.assign(static_cast<const uint8_t *>(v), static_cast<const uint8_t *>(v) + len);
  return p;
}

enum class SecureBoot { Off, On, Unknown };

// One boot's worth of fake firmware: own volume, an RNG, no secure boot.
struct Rig {
  explicit Rig(bool rng = true) {
    fw.install_as_current_table();
    // The image appears to have been loaded from this volume, so a plain "dtb=board.dtb" is looked
    // up there.
    fw.loaded_image()->DeviceHandle = own.handle();
    zimg::optfiles_path_parser = nullptr;
    // The record of kernel entries is global. An entry left from an earlier test would make
    // kernel_tree() return nullptr or the wrong tree.
    fake_cpu_reset();
    if (rng) fw.install_rng(RNG_BYTES);
  }
  ~Rig() { zimg::optfiles_path_parser = nullptr; }

  void secure_boot(SecureBoot state) {
    if (state == SecureBoot::On) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    // Failing the first GetVariable call leaves the state undetermined, which is not the same as a
    // missing variable. Call this before run().
    if (state == SecureBoot::Unknown) fw.fail_call("GetVariable", 1, EFI_DEVICE_ERROR);
  }
  void firmware_tree(std::vector<uint8_t> bytes) {
    firmware = std::move(bytes);
    // The firmware table points into the member vector, so that vector must not be resized once
    // installed. The copy shows later whether the code wrote to the firmware's own tree.
    firmware_copy = firmware;
    fw.install_table(EFI_DTB_TABLE_GUID, firmware.data());
  }
  void dtb_file(std::vector<uint8_t> bytes) {
    // The file and the option that names it go together; either alone would not load anything.
    own.add_file(u"board.dtb", std::move(bytes));
    fw.set_load_options_utf16(u"dtb=board.dtb");
  }
  EFI_STATUS run(const char *command_line = "console=ttyAMA0 quiet") {
    return zimg::dt_build_and_exit(fw.image_handle(), fw.loaded_image(), KERNEL, command_line);
  }
  // The tree the kernel was entered with.
  const void *kernel_tree() const {
    // Exactly one entry is required, so a kernel that was never entered, or entered twice, also
    // gives nullptr.
    if (fake_cpu().entries.size() != 1) return nullptr;
    // The arm64 boot protocol passes the address of the device tree in x0.
    return reinterpret_cast<const void *>(fake_cpu().entries[0].x0);
  }
  zimg::MemoryMapRecord *record() const {
    // Found through the configuration table, as a kernel would find it. It is null before the
    // record is installed and after a failure has removed it.
    return static_cast<zimg::MemoryMapRecord *>(fw.table(zimg::TARPO_EFI_MEMORY_MAP_TABLE_GUID));
  }
  // With no firmware tree both vectors are empty, so tests may call this in any case.
  void expect_firmware_tree_untouched() const { EXPECT_EQ(firmware, firmware_copy); }

  LoaderOptionsGuard options;
  FakeFirmware fw;
  // Needs a constructed firmware, so it must stay below `fw`.
  FakeVolume own{fw};
  std::vector<uint8_t> firmware, firmware_copy;
};

// ---- where the tree comes from ---------------------------------------------------------------

struct SourceCase {
  const char *name;
  SecureBoot secure_boot;
  bool file;  // "dtb=board.dtb" in the load options, naming a file
  // Separate from the load options on purpose: the file is opened from the load options, whereas
  // the warning depends on "dtb=" occurring in this text. "foodtb=1" therefore warns although no
  // file is named.
  const char *command_line;
  int firmware;                    // 0 none, 1 good, 2 bad header
  const char *model;               // the root's model in the kernel's tree; nullptr: generated
  // Other output may stand between these lines; only their order is checked.
  std::vector<std::string> lines;  // expected, in this order (debug threshold)
  bool ignoring;                   // "Ignoring DTB from command line." printed
};

TEST(DeviceTree, SourceFollowsSecureBootFilesAndTheFirmware) {
  const std::string IGNORING = err("Ignoring DTB from command line.");
  const SourceCase cases[] = {
      {"files with secure boot off",
       SecureBoot::Off,
       true,
       "dtb=board.dtb",
       1,
       "file",
       {info("Using DTB from command line"), info("Exiting boot services...")},
       false},
      {"no dtb option: firmware's tree",
       SecureBoot::Off,
       false,
       "",
       1,
       "firmware",
       {info("Using DTB from configuration table"), info("Exiting boot services...")},
       false},
      {"secure boot on: files ignored",
       SecureBoot::On,
       true,
       "dtb=board.dtb",
       1,
       "firmware",
       {IGNORING, info("Using DTB from configuration table")},
       true},
      {"undetermined state counts as on",
       SecureBoot::Unknown,
       true,
       "x dtb=board.dtb",
       1,
       "firmware",
       {IGNORING, info("Using DTB from configuration table")},
       true},
      {"dtb= inside another word still warns",
       SecureBoot::On,
       false,
       "foodtb=1",
       0,
       nullptr,
       {IGNORING, info("Generating empty DTB")},
       true},
      {"secure boot on without dtb=: quiet",
       SecureBoot::On,
       false,
       "a=b",
       0,
       nullptr,
       {info("Generating empty DTB")},
       false},
      {"bad firmware header: generated",
       SecureBoot::Off,
       false,
       "",
       2,
       nullptr,
       {err("Invalid header detected on UEFI supplied FDT, ignoring ..."),
        info("Generating empty DTB")},
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The lines that name the tree's source show only at the debug threshold.
    zimg::log_threshold = zimg::THRESHOLD_DEBUG;
    r.secure_boot(c.secure_boot);
    std::vector<uint8_t> firmware = make_tree("firmware");
    // Inverting the first byte spoils the magic number, so the header check fails while the rest
    // of the tree stays sound.
    if (c.firmware == 2) firmware[0] ^= 0xff;
    if (c.firmware) r.firmware_tree(firmware);
    // Present in every case, even when no option names it, so the test also shows that the file is
    // never picked up by itself.
    r.own.add_file(u"board.dtb", make_tree("file"));
    if (c.file) r.fw.set_load_options_utf16(u"dtb=board.dtb");

    ASSERT_EQ(r.run(c.command_line), EFI_SUCCESS);
    const void *tree = r.kernel_tree();
    ASSERT_NE(tree, nullptr);
    Prop model = prop(tree, "/", "model");
    if (c.model) {
      EXPECT_EQ(model.text(), std::string(c.model) + '\0');
    } else {
      // A generated tree has no model. It must instead carry cell counts of 2, which means 64-bit
      // addresses and sizes.
      EXPECT_FALSE(model.present);
      EXPECT_EQ(prop(tree, "/", "#address-cells").value(4), 2u);
      EXPECT_EQ(prop(tree, "/", "#size-cells").value(4), 2u);
      EXPECT_EQ(prop(tree, "/", "#size-cells").bytes.size(), 4u);
      EXPECT_GE(fdt_path_offset(tree, "/chosen"), 0);
    }
    std::string out = r.fw.conout_text();
    size_t at = 0;
    for (const std::string &line : c.lines) {
      size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << out;
      // The next search starts behind this match, which is what enforces the order. A line that is
      // missing leaves the position alone, so later lines are still checked.
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(out.find(IGNORING) != std::string::npos, c.ignoring) << out;
    r.expect_firmware_tree_untouched();
  }
}

// ---- what the kernel's tree holds ---------------------------------------------------------

TEST(DeviceTree, ChosenCarriesTheFinalMapAndReplacesOnlyWhatItWrites) {
  Rig r;
  r.firmware_tree(rich_tree("firmware"));
  ASSERT_EQ(r.run("console=ttyAMA0 quiet"), EFI_SUCCESS);
  const void *tree = r.kernel_tree();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(fdt_version(tree), 17u);
  // The source had two reservations, and none may reach the kernel.
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_LT(fdt_totalsize(tree), TWO_MIB);  // packed

  zimg::MemoryMapRecord *record = r.record();
  ASSERT_NE(record, nullptr);
  struct Expected {
    const char *name;
    // Addresses take 8 bytes and the other values 4. The sizes are checked too, because a reader
    // that expects one width would misread the other.
    int width;
    uint64_t value;
  } expected[] = {
      {"tarpo,uefi-system-table", 8, reinterpret_cast<uint64_t>(r.fw.system_table())},
      {"tarpo,uefi-mmap-start", 8, reinterpret_cast<uint64_t>(record->map_descriptors)},
      {"tarpo,uefi-mmap-size", 4, record->memory_map_size},
      {"tarpo,uefi-mmap-desc-size", 4, record->descriptor_size},
      {"tarpo,uefi-mmap-desc-ver", 4, record->descriptor_version},
  };
  for (const auto &e : expected) {
    Prop p = prop(tree, "/chosen", e.name);
    ASSERT_TRUE(p.present) << e.name;
    EXPECT_EQ(p.bytes.size(), size_t(e.width)) << e.name;
    EXPECT_EQ(p.value(e.width), e.value) << e.name;
  }
  // The record is the map the firmware had when boot services were left.
  EXPECT_EQ(record->memory_map_size, r.fw.memory_map().size() * record->descriptor_size);
  EXPECT_EQ(prop(tree, "/chosen", "bootargs").text(), std::string("console=ttyAMA0 quiet") + '\0');
  // The source's own seed and bootargs are replaced, while stdout-path, which the stub does not
  // write, comes through below.
  EXPECT_EQ(prop(tree, "/chosen", "kaslr-seed").bytes, RNG_BYTES);
  EXPECT_EQ(prop(tree, "/chosen", "stdout-path").text(), std::string("/pl011") + '\0');
  EXPECT_EQ(prop(tree, "/", "model").text(), std::string("firmware") + '\0');
  r.expect_firmware_tree_untouched();
  // The kernel owns the 2 MiB tree, the record and the virtual-map buffer.
  bool tree_pages = false;
  for (const Allocation &a : r.fw.outstanding())
    if (!a.pool && a.address == reinterpret_cast<uint64_t>(tree)) {
      tree_pages = true;
      // Packing shrinks the tree inside its pages but gives none back, so the allocation keeps its
      // full size.
      EXPECT_EQ(a.size, TWO_MIB);
      EXPECT_EQ(a.type, uint32_t(EfiLoaderData));
    }
  EXPECT_TRUE(tree_pages) << r.fw.describe_outstanding();
  EXPECT_EQ(r.fw.outstanding().size(), 3u) << r.fw.describe_outstanding();
  EXPECT_EQ(fake_cpu().entries[0].entry, KERNEL);
  EXPECT_EQ(r.fw.conout_text(), "");
}

struct KeepCase {
  const char *name;
  const char *command_line;
  bool nokaslr;
  bool rng;
  const char *bootargs;       // expected text
  std::vector<uint8_t> seed;  // expected bytes
};

TEST(DeviceTree, UnwrittenPropertiesStayAsTheSourceHadThem) {
  // The source's "keepme!" with its terminator. The stub must leave it when it has no seed of its
  // own to write.
  const std::vector<uint8_t> SOURCE_SEED = {'k', 'e', 'e', 'p', 'm', 'e', '!', 0};
  const KeepCase cases[] = {
      {"empty command line", "", false, true, "from-source", RNG_BYTES},
      {"no command line", nullptr, false, true, "from-source", RNG_BYTES},
      {"nokaslr", "a", true, true, "a", SOURCE_SEED},
      {"no random source", "a", false, false, "a", SOURCE_SEED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.rng);
    zimg::kaslr_off = c.nokaslr;
    r.firmware_tree(rich_tree("firmware"));
    ASSERT_EQ(r.run(c.command_line), EFI_SUCCESS);
    const void *tree = r.kernel_tree();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(prop(tree, "/chosen", "bootargs").text(), std::string(c.bootargs) + '\0');
    EXPECT_EQ(prop(tree, "/chosen", "kaslr-seed").bytes, c.seed);
    // With nokaslr the random source is not even asked, although it is installed.
    EXPECT_EQ(r.fw.count("GetRNG"), c.nokaslr || !c.rng ? 0u : 1u);
    EXPECT_EQ(r.fw.conout_text(), "");
  }
}

// The check that refuses broken trees must still take a sound tree of the older version 16,
// whose header gives no structure-block size.
TEST(DeviceTree, VersionSixteenSourceIsStillCopied) {
  Rig r;
  std::vector<uint8_t> tree = make_tree("old", [](void *t) { fdt_add_subnode(t, 0, "cpus"); });
  // The version is a big-endian word at offset 20, so the three high bytes are cleared and 16 goes
  // into the last one.
  tree[20] = tree[21] = tree[22] = 0;
  tree[23] = 16;  // version
  for (int i = 36; i < 40; ++i) tree[i] = 0;  // a version-17 field, meaningless here
  r.firmware_tree(tree);
  ASSERT_EQ(r.run("x"), EFI_SUCCESS);
  const void *kernel = r.kernel_tree();
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(prop(kernel, "/", "model").text(), std::string("old") + '\0');
  EXPECT_GE(fdt_path_offset(kernel, "/cpus"), 0);
  EXPECT_EQ(prop(kernel, "/chosen", "bootargs").text(), std::string("x") + '\0');
}

TEST(DeviceTree, SourceWithoutChosenGetsOneAndNoSeedWithoutRandomness) {
  Rig r(false);
  r.firmware_tree(make_tree("bare"));
  ASSERT_EQ(r.run("x"), EFI_SUCCESS);
  const void *tree = r.kernel_tree();
  ASSERT_NE(tree, nullptr);
  EXPECT_GE(fdt_path_offset(tree, "/chosen"), 0);
  EXPECT_TRUE(prop(tree, "/chosen", "tarpo,uefi-mmap-desc-ver").present);
  EXPECT_FALSE(prop(tree, "/chosen", "kaslr-seed").present);
}

TEST(DeviceTree, RetryRewritesTheMapValuesWithoutFirmwareCopies) {
  Rig r;
  r.firmware_tree(rich_tree("firmware"));
  // A runtime region appears right after the final map was read: the first key is stale.
  bool touched = false;
  r.fw.after_call("GetMemoryMap", [&] {
    // Map reads before the record is installed are let through. The flag limits the change to one,
    // since a new region after every read would make each retry stale as well.
    if (touched || r.record() == nullptr) return;
    touched = true;
    r.fw.add_descriptor({EfiRuntimeServicesData, 0, 0x7f000000, 0, 2, EFI_MEMORY_RUNTIME});
  });
  ASSERT_EQ(r.run(), EFI_SUCCESS);
  ASSERT_TRUE(touched);
  // The first call is refused for the stale key and the second one succeeds.
  EXPECT_EQ(r.fw.count("ExitBootServices"), 2u);
  // front() is evaluated only when the check fails, and then the list has an entry.
  EXPECT_TRUE(r.fw.calls_in_exit_window().empty()) << r.fw.calls_in_exit_window().front();
  zimg::MemoryMapRecord *record = r.record();
  // The tree was filled in before the first attempt, so a size equal to the larger map proves that
  // the value was written again.
  EXPECT_EQ(prop(r.kernel_tree(), "/chosen", "tarpo,uefi-mmap-size").value(4),
            record->memory_map_size);
  EXPECT_EQ(record->memory_map_size, r.fw.memory_map().size() * record->descriptor_size);
  // The runtime region that appeared got its virtual address on the second run.
  ASSERT_EQ(r.fw.virtual_map().size(), 1u);
  // It is the only runtime region, so it receives the very first address of the virtual range.
  EXPECT_EQ(r.fw.virtual_map()[0].VirtualStart, zimg::VIRTUAL_MAP_FIRST_ADDRESS);
}

TEST(DeviceTree, NovamapAllocatesNoVirtualMapAndKeepsIdentity) {
  Rig r;
  zimg::virtual_map_off = 1;
  r.fw.add_descriptor({EfiRuntimeServicesCode, 0, 0x7f000000, 0, 4, EFI_MEMORY_RUNTIME});
  ASSERT_EQ(r.run(), EFI_SUCCESS);
  EXPECT_EQ(r.fw.count("SetVirtualAddressMap"), 0u);
  EXPECT_EQ(r.fw.count("AllocatePool"), 1u);  // the memory-map record only
  zimg::MemoryMapRecord *record = r.record();
  int runtime = 0;
  // Steps by the size the firmware reported, which may be larger than the structure the code was
  // compiled with.
  for (uint64_t off = 0; off < record->memory_map_size; off += record->descriptor_size) {
    auto *d = zimg::memmap_descriptor_at(record->map_descriptors, off);
    if (d->Attribute & EFI_MEMORY_RUNTIME) {
      ++runtime;
      EXPECT_EQ(d->VirtualStart, d->PhysicalStart);
    }
  }
  // Without this count the check in the loop would pass unnoticed if no runtime region were found.
  EXPECT_EQ(runtime, 1);
}

// ---- failures ----------------------------------------------------------------------------

struct FailureCase {
  const char *name;
  std::function<void(Rig &)> arrange;
  // Firmware errors mostly end up as EFI_LOAD_ERROR; among these cases only the failed virtual map
  // allocation keeps its own status.
  EFI_STATUS status;
  std::vector<std::string> messages;  // the whole console output, in order
  // True where the firmware itself refuses the exit. When the virtual map overflows, the record is
  // gone again even though the same message is printed.
  bool record_stays;                  // the exit-time memory-map record outlives the failure
};

// A sound header over blocks of 0x01 bytes: no reservation entry of size zero ends the map.
std::vector<uint8_t> endless_reservations() {
  std::vector<uint8_t> tree(104, 0x01);
  // The reservation map starts at 72 and the tree ends at 104, leaving room for two 16-byte
  // entries. Both are filled with 0x01, so a reader must stop at the end of the tree and not wait
  // for an empty entry.
  const uint32_t header[10] = {FDT_MAGIC, 104, 56, 40, 72, 17, 16, 0, 32, 16};
  for (int i = 0; i < 10; ++i)
    for (int b = 0; b < 4; ++b) tree[4 * i + b] = uint8_t(header[i] >> (24 - 8 * b));
  return tree;
}

// A tree whose one property claims a length that carries the walk's offset round past 2^31,
// back to the property itself.
std::vector<uint8_t> wrapping_property() {
  std::vector<uint8_t> tree = make_tree("wrap");
  int property = fdt_first_property_offset(tree.data(), 0);
  // A property starts with its tag, then its length, so the length is 4 bytes in.
  uint8_t *length = &tree[fdt_off_dt_struct(tree.data()) + property + 4];
  // The next tag is sought 12 bytes of property header plus the length further on. With
  // 0xfffffff4, which is -12 in 32 bits, a property at 8 leads to 8 + 12 - 12 = 8, so an unchecked
  // walk would never end.
  for (int b = 0; b < 4; ++b) length[b] = uint8_t(0xfffffff4u >> (24 - 8 * b));
  return tree;
}

std::vector<uint8_t> big_tree() {
  return make_tree(
      "big",
      [](void *t) {
        // The blob alone fills the 2 MiB buffer, so with its header and names the tree cannot fit.
        std::vector<uint8_t> blob(TWO_MIB, 0x42);
        EXPECT_EQ(fdt_setprop(t, 0, "blob", blob.data(), int(blob.size())), 0);
      },
      TWO_MIB + 0x10000);
}

// After the virtual-map buffer is sized, the map gains runtime regions it cannot hold.
void grow_runtime_after_first_pool(Rig &r) {
  r.fw.after_call("AllocatePool", [&r] {
    // The first pool block is the virtual-map buffer, sized from the map as it was until now.
    // Adding regions earlier would just make that buffer larger.
    if (r.fw.count("AllocatePool") != 1) return;
    for (uint64_t i = 0; i < 4; ++i)
      r.fw.add_descriptor(
          {EfiRuntimeServicesData, 0, 0x7f000000 + i * 0x10000, 0, 1, EFI_MEMORY_RUNTIME});
  });
}

TEST(DeviceTree, EveryFailurePrintsItsLinesAndReleasesWhatItHeld) {
  const FailureCase cases[] = {
      {"probe for the virtual map fails",
       [](Rig &r) { r.fw.fail_call("GetMemoryMap", 1, EFI_DEVICE_ERROR); },
       EFI_LOAD_ERROR,
       {err("Unable to retrieve UEFI memory map."), CLOSING},
       false},
      {"virtual map allocation fails",
       [](Rig &r) { r.fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES,
       {err("Unable to retrieve UEFI memory map."), CLOSING},
       false},
      {"dtb file cannot be read",
       [](Rig &r) {
         r.dtb_file(make_tree("file"));
         r.fw.fail_call("File.Read", 0, EFI_DEVICE_ERROR);
       },
       EFI_LOAD_ERROR,
       {err("Failed to read file"), err("Failed to load device tree!"), CLOSING},
       false},
      {"no pages for the new tree",
       [](Rig &r) { r.fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES); },
       EFI_LOAD_ERROR,
       {err("Unable to allocate memory for new device tree."), CLOSING},
       false},
      {"dtb file with a bad header",
       [](Rig &r) { r.dtb_file(std::vector<uint8_t>(64, 0x5a)); },
       EFI_LOAD_ERROR,
       {err("Device Tree header not valid!"), CONSTRUCT, CLOSING},
       false},
      {"dtb file whose reservation map never ends",
       [](Rig &r) { r.dtb_file(endless_reservations()); },
       EFI_LOAD_ERROR,
       {CONSTRUCT, CLOSING},
       false},
      {"dtb file whose property length wraps the walk",
       [](Rig &r) { r.dtb_file(wrapping_property()); },
       EFI_LOAD_ERROR,
       {CONSTRUCT, CLOSING},
       false},
      {"firmware tree whose property length wraps the walk",
       [](Rig &r) { r.firmware_tree(wrapping_property()); },
       EFI_LOAD_ERROR,
       {CONSTRUCT, CLOSING},
       false},
      {"dtb file shorter than its header says",
       [](Rig &r) {
         // Half the bytes are gone but the header still states the full size, so the file's length
         // has to be compared with it.
         std::vector<uint8_t> tree = make_tree("file");
         tree.resize(tree.size() / 2);
         r.dtb_file(tree);
       },
       EFI_LOAD_ERROR,
       {err("Truncated device tree! foo!"), CONSTRUCT, CLOSING},
       false},
      {"firmware tree too large for the buffer",
       [](Rig &r) { r.firmware_tree(big_tree()); },
       EFI_LOAD_ERROR,
       {CONSTRUCT, CLOSING},
       false},
      {"exit refused",
       [](Rig &r) { r.fw.fail_call("ExitBootServices", 1, EFI_DEVICE_ERROR); },
       EFI_LOAD_ERROR,
       {err("Exit boot services failed."), CLOSING},
       true},
      {"more runtime regions than the virtual map holds",
       &grow_runtime_after_first_pool,
       EFI_LOAD_ERROR,
       {err("Exit boot services failed."), CLOSING},
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.arrange(r);
    // Taken after the arrangement, so that blocks held by the setup are not blamed on the run.
    size_t before = r.fw.outstanding().size();
    EXPECT_EQ(r.run(), c.status);
    std::string expected;
    for (const auto &m : c.messages) expected += m;
    // The whole output is compared, so an extra or repeated line fails as well as a missing one.
    EXPECT_EQ(r.fw.conout_text(), expected);
    EXPECT_TRUE(fake_cpu().entries.empty());
    EXPECT_EQ(r.record() != nullptr, c.record_stays);
    // One extra block is allowed only where the record stays, and it is the record itself. The
    // tree's pages and the virtual-map buffer must have been released.
    EXPECT_EQ(r.fw.outstanding().size(), before + (c.record_stays ? 1 : 0))
        << r.fw.describe_outstanding();
    EXPECT_TRUE(r.fw.faults().empty());
    r.expect_firmware_tree_untouched();
  }
}

TEST(DeviceTree, OverflowingVirtualMapNeverReachesExitBootServices) {
  Rig r;
  grow_runtime_after_first_pool(r);
  EXPECT_EQ(r.run(), EFI_LOAD_ERROR);
  // The overflow is noticed before the exit is attempted. The table above cannot show this,
  // because a refused exit prints the same message and returns the same status.
  EXPECT_EQ(r.fw.count("ExitBootServices"), 0u);
  EXPECT_FALSE(r.fw.exited());
}

}  // namespace
