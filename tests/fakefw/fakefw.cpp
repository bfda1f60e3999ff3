// The fake firmware's life cycle, call accounting and fault injection.
#include "tests/fakefw/fakefw.h"

#include <cstdio>
#include <cstring>

#include "firmware/firmware.h"
#include "tests/fakefw/fakefw_impl.h"

namespace fakefw {

namespace {
// The instance built last; service callbacks that get no object pointer find the firmware through
// it.
FakeFirmware *g_current = nullptr;

// Services that UEFI still allows after a failed ExitBootServices.
bool memory_map_service(const std::string &name) {
  return name == "GetMemoryMap" || name == "AllocatePages" || name == "FreePages" ||
         name == "AllocatePool" || name == "FreePool" || name == "ExitBootServices";
}
}  // namespace

// The options are stored and this object made current before the setup steps, so these can already
// use both.
FakeFirmware::FakeFirmware(const FirmwareOptions &options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  g_current = this;
  impl_->memory_init();
  impl_->install_services();
  impl_->install_memory_services();
}

FakeFirmware::~FakeFirmware() {
  // Cleared only if it is this firmware's table, so a table installed by another instance
  // survives.
  if (zimg::firmware_system_table == &impl_->system_table) zimg::firmware_system_table = nullptr;
  // Reset so that the next test does not start as if boot services had already been left.
  zimg::firmware_exit_started = 0;
  // Frees the pool blocks still registered, so what the tested code never freed does not leak into
  // the test process.
  for (auto &[p, a] : impl_->pools) std::free(p);
  impl_->pools.clear();
  impl_->memory_release();
  if (g_current == this) g_current = nullptr;
}

FakeFirmware &FakeFirmware::current() {
  if (!g_current) {
    std::fprintf(stderr, "fakefw: no fake firmware alive\n");
    std::abort();
  }
  return *g_current;
}

FakeFirmware::Impl &FakeFirmware::impl() { return *impl_; }
FakeFirmware::Impl &fw_impl() { return FakeFirmware::current().impl(); }

EFI_SYSTEM_TABLE *FakeFirmware::system_table() { return &impl_->system_table; }
EFI_BOOT_SERVICES *FakeFirmware::boot_services() { return &impl_->boot_services; }
EFI_RUNTIME_SERVICES *FakeFirmware::runtime_services() { return &impl_->runtime_services; }
void FakeFirmware::install_as_current_table() { zimg::firmware_system_table = &impl_->system_table; }

// ---- call accounting ---------------------------------------------------------------------

static void record(FakeFirmware::Impl &m, const char *name) {
  // The call is counted before any fault is decided, so failed calls appear in calls() and
  // count().
  m.calls.emplace_back(name);
  m.counts[name]++;
  // SetVirtualAddressMap belongs after the exit and is left out. GetVariable and SetVariable are
  // listed, although enter lets them through.
  if (m.exited && std::strcmp(name, "SetVirtualAddressMap") != 0) m.calls_after_exit.emplace_back(name);
  // The window lies between a failed ExitBootServices and a successful one; services outside the
  // memory map group are noted there.
  if (m.exit_failed_once && !m.exited && !memory_map_service(name))
    m.calls_in_exit_window.emplace_back(name);
}

// Decides the fate of a service call: the armed index fault comes first, then the first matching
// rule by name, then the state after exit. A service stops at once if the result is not
// EFI_SUCCESS.
EFI_STATUS FakeFirmware::enter(const char *name) {
  Impl &m = *impl_;
  record(m, name);
  // Only calls through enter take an index; note() records a call without using one up.
  size_t index = m.failable++;
  if (m.index_fault_armed && index == m.index_fault) return m.index_status;
  // This includes the current call, so occurrence 2 fires on the second call of that name and 0
  // fires on each one.
  size_t n = m.counts[name];
  for (const FaultRule &r : m.rules)
    if (r.name == name && (r.occurrence == 0 || static_cast<size_t>(r.occurrence) == n)) return r.status;
  // After a successful exit the boot-time services are gone; nothing they did is repeated.
  if (m.exited && std::strcmp(name, "SetVirtualAddressMap") != 0 && std::strcmp(name, "GetVariable") != 0 &&
      std::strcmp(name, "SetVariable") != 0)
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// For calls that are recorded but cannot be made to fail.
void FakeFirmware::note(const char *name) { record(*impl_, name); }

void FakeFirmware::finish(const char *name) {
  auto it = impl_->hooks.find(name);
  if (it == impl_->hooks.end()) return;
  // Runs a copy, because adding to the list during the loop would invalidate its iterators. A hook
  // added now first runs at the next finish.
  auto hooks = it->second;  // a hook may add hooks
  for (auto &h : hooks) h();
}

size_t FakeFirmware::failable_count() const { return impl_->failable; }

// Occurrences follow the name's count since the last clear_calls: after one call, occurrence 2
// means the next one.
void FakeFirmware::fail_call(const std::string &name, int occurrence, EFI_STATUS status) {
  impl_->rules.push_back({name, occurrence, status});
}

// Indexes start at 0, and failable_count() is the index of the next call. Only one index fault is
// armed at a time; a second request replaces the first.
void FakeFirmware::fail_call_index(size_t k, EFI_STATUS status) {
  impl_->index_fault_armed = true;
  impl_->index_fault = k;
  impl_->index_status = status;
}

// Hooks set by after_call stay in place.
void FakeFirmware::clear_faults() {
  impl_->rules.clear();
  impl_->index_fault_armed = false;
}

// Restarts the occurrence counting of the rules, but not the call index, nor the lists kept for
// the exit.
void FakeFirmware::clear_calls() {
  impl_->calls.clear();
  impl_->counts.clear();
}

const std::vector<std::string> &FakeFirmware::calls() const { return impl_->calls; }

// Looks the name up without inserting it, so a service never called gives 0.
size_t FakeFirmware::count(const std::string &name) const {
  auto it = impl_->counts.find(name);
  return it == impl_->counts.end() ? 0 : it->second;
}

void FakeFirmware::after_call(const std::string &name, std::function<void()> hook) {
  impl_->hooks[name].push_back(std::move(hook));
}

const std::vector<std::string> &FakeFirmware::faults() const { return impl_->faults; }

// ---- exit and time -----------------------------------------------------------------------

bool FakeFirmware::exited() const { return impl_->exited; }
const std::vector<std::string> &FakeFirmware::calls_after_exit() const { return impl_->calls_after_exit; }
const std::vector<std::string> &FakeFirmware::calls_in_exit_window() const {
  return impl_->calls_in_exit_window;
}
bool FakeFirmware::virtual_map_set() const { return impl_->virtual_map_set; }
const std::vector<EFI_MEMORY_DESCRIPTOR> &FakeFirmware::virtual_map() const { return impl_->virtual_map; }
uint64_t FakeFirmware::now_us() const { return impl_->now_us; }
void FakeFirmware::advance_us(uint64_t us) { impl_->now_us += us; }

// ---- encoding helpers ----------------------------------------------------------------------

std::u16string utf16(const std::string &ascii) {
  std::u16string out;
  // Unsigned, so a byte such as 0xE9 becomes 0x00E9 and is not sign-extended to 0xFFE9.
  for (unsigned char c : ascii) out.push_back(c);
  return out;
}

// The first three groups are read as numbers and the last eight bytes in text order, so a fourth
// group of 8be4 gives Data4[0] = 0x8b and Data4[1] = 0xe4. Fewer than 11 parsed fields abort the
// test.
EFI_GUID guid_of(const char *text) {
  unsigned a, b, c, d[8];
  if (std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3],
                  &d[4], &d[5], &d[6], &d[7]) != 11) {
    std::fprintf(stderr, "fakefw: bad GUID text %s\n", text);
    std::abort();
  }
  EFI_GUID g{a, static_cast<uint16_t>(b), static_cast<uint16_t>(c), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d[i]);
  return g;
}

bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The raw 16 bytes, with an explicit length because a GUID may contain zero bytes; useful as a map
// key, not for printing.
std::string guid_key(const EFI_GUID &g) { return std::string(reinterpret_cast<const char *>(&g), sizeof g); }

}  // namespace fakefw
