// The fake firmware's private state, shared by its source files (not for tests).
#pragma once

#include <string>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

// Keeps the state shared by the memory and service sources. The tables handed to the caller live
// inside Impl, while the thunks behind them are free functions that reach the same object through
// fw_impl(). A page allocation is recorded both as a type in descriptors, which shapes the memory
// map, and as a run in page_runs, which FreePages checks. AllocatePages and FreePages have to
// update the two together.
struct Descriptor {
  EFI_MEMORY_DESCRIPTOR d;
  bool fixed;  // added by a test: never merged with its neighbours
};

// An entry of page_runs, keyed by its start address. Freeing part of a run shrinks it or splits it
// in two.
struct PageRun {
  uint64_t pages;
  uint32_t type;
};

struct HandleRecord {
  std::vector<std::pair<EFI_GUID, void *>> protocols;
  std::vector<uint8_t> device_path;
};

struct FaultRule {
  std::string name;
  int occurrence;  // 0: every call
  EFI_STATUS status;
};

struct Variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// GetRNG finds its record by comparing the address of protocol with the self pointer, so a record
// must not move once its protocol is installed.
struct RngState {
  EFI_RNG_PROTOCOL protocol;
  std::vector<uint8_t> bytes;
  bool raw_supported;
  size_t position = 0;
};

struct FakeFirmware::Impl {
  FirmwareOptions options;
  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot_services{};
  EFI_RUNTIME_SERVICES runtime_services{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conout{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL conin{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::vector<uint8_t> load_options;
  std::u16string vendor = u"zimg fake firmware";
  uint8_t wait_for_key_token = 0;

  // memory
  uint8_t *arena = nullptr;
  size_t arena_mapping = 0;  // bytes mapped (with alignment room)
  uint64_t backed_start = 0, backed_end = 0;
  std::vector<Descriptor> descriptors;  // sorted by PhysicalStart
  std::map<uint64_t, PageRun> page_runs;  // allocated by AllocatePages, by address
  std::map<void *, Allocation> pools;
  // Bumped whenever the descriptors change; ExitBootServices refuses a key that is not the current
  // one.
  uint64_t map_key = 1;

  // calls
  std::vector<std::string> calls;
  std::map<std::string, size_t> counts;
  std::vector<FaultRule> rules;
  size_t failable = 0;
  bool index_fault_armed = false;
  size_t index_fault = 0;
  EFI_STATUS index_status = 0;
  std::map<std::string, std::vector<std::function<void()>>> hooks;
  std::vector<std::string> faults;

  // tables and handles
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  std::unique_ptr<std::vector<EFI_CONFIGURATION_TABLE>> published;  // what the system table shows
  // A handle is the address of its record, so unique_ptr keeps it valid while the vector grows.
  std::vector<std::unique_ptr<HandleRecord>> handles;
  std::vector<std::unique_ptr<RngState>> rngs;
  std::vector<EFI_GUID> rng_algorithms;

  // Keyed by name and guid_key text, so one name under two GUIDs is two variables.
  std::map<std::pair<std::u16string, std::string>, Variable> variables;

  std::vector<std::u16string> conout_calls;

  bool exit_failed_once = false;
  bool exited = false;
  std::vector<std::string> calls_after_exit;
  std::vector<std::string> calls_in_exit_window;
  bool virtual_map_set = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map;

  uint64_t now_us = 0;

  // fakefw_memory.cpp
  void memory_init();
  void memory_release();
  void install_memory_services();
  void *pool_allocate(uint32_t type, size_t size);
  bool pool_free(void *p);
  void set_range_type(uint64_t start, uint64_t pages, uint32_t type);
  void coalesce();

  // fakefw_services.cpp
  void install_services();
  HandleRecord *find_handle(EFI_HANDLE h);
  void publish_tables();
  EFI_STATUS table_install(const EFI_GUID &guid, void *table);
};

std::string guid_key(const EFI_GUID &g);
FakeFirmware::Impl &fw_impl();  // the current firmware's state

}  // namespace fakefw
