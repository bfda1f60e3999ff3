// A C++ model of a UEFI system table, good enough to run the stub from zimg_entry to the jump
// on the host. Physical address = host address: conventional memory is a real arena (or, for
// pure algorithm tests, unbacked descriptors at arbitrary addresses). Every service is counted
// and can be made to fail; every page and pool allocation is tracked.
//
// Extending it: a module (tests/fakefw/fake_<area>.cpp) installs its own service thunks into
// the tables (e.g. boot_services()->CreateEvent = &my_thunk) and its protocol objects on
// handles. Each thunk starts with `if (EFI_STATUS st = FakeFirmware::current().enter("Name"))
// return st;` so counting and fault injection work the same everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firmware/efi.h"
#include "firmware/efi_guids.h"

namespace fakefw {

using namespace zimg;  // the UEFI types; the fake never calls the stub's own routines

struct RegionSpec {
  uint32_t type = EfiConventionalMemory;
  // 4 KiB pages. An unbacked region of 0 pages is still listed, as broken firmware maps do;
  // a backed one is not.
  uint64_t pages = 0;
  uint64_t attribute = EFI_MEMORY_WB;
  uint64_t physical_start = 0;  // only for unbacked regions; backed ones are placed in the arena
  bool backed = true;           // false: descriptors only, memory never touched
};

struct FirmwareOptions {
  std::vector<RegionSpec> regions = {{EfiConventionalMemory, 16384}};  // 64 MiB by default
  uint64_t descriptor_size = 48;  // like real firmware: larger than the compiled 40 bytes
  uint32_t descriptor_version = 1;
  // Whether a GetMemoryMap that answers EFI_BUFFER_TOO_SMALL still writes the descriptor size
  // and version (real firmware does; some leave them alone).
  bool probe_writes_descriptor_size = true;

  // GetMemoryMap lists the descriptors from the highest address down instead of upward: UEFI
  // promises no order, and code that numbers or searches the map must follow the map's order.
  bool map_descending = false;
};

struct Allocation {
  uint64_t address;
  uint64_t size;  // bytes (pages * 4096 for page allocations)
  uint32_t type;  // EFI_MEMORY_TYPE
  bool pool;
};

class FakeFirmware {
 public:
  explicit FakeFirmware(const FirmwareOptions &options = {});
  ~FakeFirmware();  // also clears zimg::firmware_system_table if it points here
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The one instance alive (tests create one at a time).
  static FakeFirmware &current();

  EFI_SYSTEM_TABLE *system_table();
  EFI_BOOT_SERVICES *boot_services();
  EFI_RUNTIME_SERVICES *runtime_services();
  // Sets zimg::firmware_system_table to this firmware's table (zimg_entry does it itself).
  void install_as_current_table();
  EFI_HANDLE image_handle();  // carries an EFI_LOADED_IMAGE_PROTOCOL (see loaded_image())
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image();
  // Sets LoadOptions to a copy of the bytes (nullptr + 0 for none); size may be odd.
  void set_load_options(const void *bytes, uint32_t size);
  void set_load_options_utf16(const std::u16string &text, bool with_nul = true);

  // --- counting and fault injection -------------------------------------------------------
  // Calls are named by the member of the service table or protocol (AllocatePages, GetRNG,
  // OutputString, ReadKeyStroke, ...); "ConOut.Reset" and "ConIn.Reset" tell the two Resets
  // apart.
  // Called first by every thunk: records the call and answers an injected status or 0.
  EFI_STATUS enter(const char *name);
  // Records a call that cannot fail (CopyMem, SetMem): counted and seen after the exit, but
  // never a target of fail_call / fail_call_index.
  void note(const char *name);
  // Runs the after_call hooks of a service; thunks call it once their work is done.
  void finish(const char *name);
  // How many calls so far could have been failed (the range of fail_call_index).
  size_t failable_count() const;
  // Fail the n-th call (1-based) of a service by name; occurrence 0 fails every call.
  void fail_call(const std::string &name, int occurrence, EFI_STATUS status);
  // Fail the k-th failable call (0-based) of all calls counted, whatever its name (the fault
  // sweep); calls recorded by note() are not counted.
  void fail_call_index(size_t k, EFI_STATUS status);
  void clear_faults();
  // Forgets the calls counted so far (a long-lived firmware, as in a fuzzer, would grow).
  void clear_calls();
  const std::vector<std::string> &calls() const;
  size_t count(const std::string &name) const;
  // Called after a named service has done its work (e.g. to change the map behind the stub).
  void after_call(const std::string &name, std::function<void()> hook);

  // --- memory ------------------------------------------------------------------------------
  // The current descriptors, as GetMemoryMap would report them.
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
  uint64_t map_key() const;
  // Adds a descriptor of its own (e.g. a runtime region), changing the map key.
  void add_descriptor(const EFI_MEMORY_DESCRIPTOR &d);
  // Makes the map change (key bumps) without anything the stub can see allocated.
  void touch_map();
  // Outstanding allocations (pages and pool) with their types.
  std::vector<Allocation> outstanding() const;
  std::string describe_outstanding() const;
  // True when the range lies inside backed arena memory.
  bool is_backed(uint64_t address, uint64_t size) const;
  // Pool the firmware hands to its caller (e.g. LocateHandleBuffer's buffer): tracked like
  // AllocatePool, freed by the caller's FreePool. Not counted as a call.
  void *allocate_pool_for_caller(uint32_t type, size_t size);
  // Misuse seen by the firmware (FreePool of an unknown pointer, FreePages of pages that were
  // not allocated), one line each.
  const std::vector<std::string> &faults() const;

  // --- configuration tables ---------------------------------------------------------------
  void *table(const EFI_GUID &guid) const;       // VendorTable or nullptr
  std::vector<EFI_GUID> table_order() const;    // GUIDs in installation order
  void install_table(const EFI_GUID &guid, void *table);  // as the firmware itself would

  // --- handles and protocols --------------------------------------------------------------
  EFI_HANDLE add_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  // A device path on a handle (copied), for LocateDevicePath.
  void install_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path);

  // --- variables ---------------------------------------------------------------------------
  void set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                    const std::vector<uint8_t> &data);
  bool has_variable(const std::u16string &name, const EFI_GUID &guid) const;
  std::vector<uint8_t> variable(const std::u16string &name, const EFI_GUID &guid) const;

  // --- console -----------------------------------------------------------------------------
  // Every OutputString call, as the UTF-16 units it received (without the NUL).
  const std::vector<std::u16string> &conout_calls() const;
  // All output so far as UTF-8 (surrogate pairs joined, lone surrogates as U+FFFD).
  std::string conout_text() const;
  void clear_conout();

  // --- RNG -----------------------------------------------------------------------------------
  // Installs EFI_RNG_PROTOCOL on a handle of its own; bytes are served cyclically from
  // `bytes` (or a counter pattern when empty). raw_supported: whether EFI_RNG_ALGORITHM_RAW
  // is accepted (else EFI_UNSUPPORTED for it).
  void install_rng(std::vector<uint8_t> bytes = {}, bool raw_supported = true);
  // The algorithm GUID pointers seen by GetRNG (nullptr recorded as the all-zero GUID).
  const std::vector<EFI_GUID> &rng_algorithms() const;

  // --- exit -----------------------------------------------------------------------------------
  bool exited() const;  // ExitBootServices succeeded
  // Service calls made after ExitBootServices other than SetVirtualAddressMap.
  const std::vector<std::string> &calls_after_exit() const;
  // Calls other than the memory-map services (GetMemoryMap, AllocatePages, FreePages,
  // AllocatePool, FreePool, ExitBootServices) made after a failed ExitBootServices and before
  // a successful one: the only window in which UEFI allows just those.
  const std::vector<std::string> &calls_in_exit_window() const;
  // SetVirtualAddressMap: the descriptors it received (empty if never called).
  bool virtual_map_set() const;
  const std::vector<EFI_MEMORY_DESCRIPTOR> &virtual_map() const;

  // Simulated time in microseconds, advanced by Stall and by timers (never real time).
  uint64_t now_us() const;
  void advance_us(uint64_t us);

  struct Impl;
  Impl &impl();

 private:
  std::unique_ptr<Impl> impl_;
};

// Encoding helpers for tests.
std::u16string utf16(const std::string &ascii);
EFI_GUID guid_of(const char *text);  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
bool operator==(const EFI_GUID &a, const EFI_GUID &b);

}  // namespace fakefw
