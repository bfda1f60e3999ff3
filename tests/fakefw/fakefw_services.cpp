// The fake firmware's tables, handles and protocols, console, variables, RNG, time and exit.
#include <cstring>

#include "tests/fakefw/fakefw.h"
#include "tests/fakefw/fakefw_impl.h"

namespace fakefw {

namespace {

FakeFirmware &fw() { return FakeFirmware::current(); }

// An injected status returns before WORK is evaluated, so the service has no effect and its hooks
// do not run. Once WORK has run, the hooks run too, even if it answered an error. Outputs are
// already written by then: a hook on GetMemoryMap that changes the map leaves the caller with a
// stale key.
#define FAKEFW_SERVE(NAME, WORK)                                          \
  if (EFI_STATUS injected = fw().enter(NAME)) return injected;            \
  EFI_STATUS served = WORK;                                               \
  fw().finish(NAME);                                                      \
  return served

// ---- configuration tables ----------------------------------------------------------------

EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table) {
  if (!guid) return EFI_INVALID_PARAMETER;
  return fw_impl().table_install(*guid, table);
}

// ---- handles and protocols ----------------------------------------------------------------

void *protocol_on(HandleRecord *h, const EFI_GUID &guid) {
  for (auto &[g, iface] : h->protocols)
    if (g == guid) return iface;
  return nullptr;
}

bool has_protocol(HandleRecord *h, const EFI_GUID &guid) {
  for (auto &[g, iface] : h->protocols)
    if (g == guid) return true;
  return false;
}

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **iface) {
  if (!guid || !iface) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  // The handle is compared with the known ones before it is used, so a stray value yields an error
  // rather than a bad read. The output is already null by then.
  HandleRecord *h = fw_impl().find_handle(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  if (!has_protocol(h, *guid)) return EFI_UNSUPPORTED;
  *iface = protocol_on(h, *guid);
  return EFI_SUCCESS;
}

EFI_STATUS locate_protocol(const EFI_GUID *guid, void *, void **iface) {
  if (!guid || !iface) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  // Handles are searched in creation order, so with several providers of a protocol the earliest
  // handle wins.
  for (auto &h : fw_impl().handles)
    if (has_protocol(h.get(), *guid)) {
      *iface = protocol_on(h.get(), *guid);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE kind, const EFI_GUID *guid, void *,
                                UINTN *count, EFI_HANDLE **buffer) {
  if (!count || !buffer) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  if (kind != AllHandles && kind != ByProtocol) return EFI_UNSUPPORTED;
  if (kind == ByProtocol && !guid) return EFI_INVALID_PARAMETER;
  // For AllHandles the GUID may be null: the short-circuit in the loop below keeps it from being
  // dereferenced.
  std::vector<EFI_HANDLE> found;
  for (auto &h : fw_impl().handles)
    if (kind == AllHandles || has_protocol(h.get(), *guid)) found.push_back(h.get());
  if (found.empty()) return EFI_NOT_FOUND;
  // The buffer comes straight from the pool, not through the AllocatePool thunk, so it adds no
  // counted call. It does show up in outstanding() until the caller passes it to FreePool.
  auto *out = static_cast<EFI_HANDLE *>(
      fw_impl().pool_allocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE)));
  if (!out) return EFI_OUT_OF_RESOURCES;
  std::memcpy(out, found.data(), found.size() * sizeof(EFI_HANDLE));
  *count = found.size();
  *buffer = out;
  return EFI_SUCCESS;
}

// The length is a little-endian 16-bit value in bytes 2 and 3 and includes the 4-byte header:
// bytes 0x0c 0x00 mean 12.
size_t node_length(const uint8_t *node) { return node[2] | (node[3] << 8); }
// A length below 4 cannot hold the header. Treating it as the end also keeps matched_prefix
// moving, since a length of 0 would loop forever.
bool node_is_end(const uint8_t *node) { return node[0] == DEVICE_PATH_TYPE_END || node_length(node) < 4; }

// Bytes of `path` covered by the nodes of `prefix` (up to its end node) when every one of them
// equals the node of path at the same place; SIZE_MAX when they do not match.
size_t matched_prefix(const std::vector<uint8_t> &prefix, const uint8_t *path) {
  size_t at = 0;
  // The prefix is bounded by its vector, but path is a bare pointer and must finish with an end
  // node. If the prefix has nodes of 12 and 6 bytes and path starts with the same two, the result
  // is 18. A prefix holding just an end node matches any path with 0 bytes.
  while (at + 4 <= prefix.size() && !node_is_end(&prefix[at])) {
    size_t len = node_length(&prefix[at]);
    // The order of the tests matters: both lengths and the prefix bound are settled before memcmp
    // reads len bytes.
    if (node_is_end(path + at) || node_length(path + at) != len || at + len > prefix.size() ||
        std::memcmp(&prefix[at], path + at, len) != 0)
      return SIZE_MAX;
    at += len;
  }
  return at;
}

EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  auto *bytes = reinterpret_cast<const uint8_t *>(*path);
  HandleRecord *best = nullptr;
  size_t best_len = 0;
  for (auto &h : fw_impl().handles) {
    if (!has_protocol(h.get(), *guid) || h->device_path.empty()) continue;
    size_t n = matched_prefix(h->device_path, bytes);
    // The longest match wins, and the earlier handle wins a tie. The test for no best yet lets a
    // match of 0 bytes count, which the length comparison alone would reject.
    if (n != SIZE_MAX && (!best || n > best_len)) best = h.get(), best_len = n;
  }
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(bytes + best_len));
  return EFI_SUCCESS;
}

// ---- console ---------------------------------------------------------------------------------

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  if (!text) return EFI_INVALID_PARAMETER;
  // Stores a copy up to the NUL, so the caller may reuse its buffer at once.
  fw_impl().conout_calls.emplace_back(text);
  return EFI_SUCCESS;
}
EFI_STATUS conout_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS conin_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  // No key is ever waiting here, so a caller that polls must have another way to finish.
  return key ? EFI_NOT_READY : EFI_INVALID_PARAMETER;
}

// ---- variables -------------------------------------------------------------------------------

EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *size,
                        void *data) {
  if (!name || !guid || !size) return EFI_INVALID_PARAMETER;
  auto &vars = fw_impl().variables;
  // The GUID takes part in the key, so equal names under different GUIDs are separate variables.
  auto it = vars.find({std::u16string(name), guid_key(*guid)});
  if (it == vars.end()) return EFI_NOT_FOUND;
  const Variable &v = it->second;
  // Checked before data, so a probe with size 0 and a null buffer gets the needed size. Attributes
  // and data stay untouched on this path.
  if (*size < v.data.size()) {
    *size = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer is acceptable just for an empty variable, where there is nothing to copy.
  if (!data && !v.data.empty()) return EFI_INVALID_PARAMETER;
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  if (attributes) *attributes = v.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS set_variable(const CHAR16 *name, const EFI_GUID *guid, uint32_t attributes, UINTN size,
                        const void *data) {
  if (!name || !*name || !guid) return EFI_INVALID_PARAMETER;
  auto &vars = fw_impl().variables;
  std::pair<std::u16string, std::string> key{std::u16string(name), guid_key(*guid)};
  if (size == 0 || attributes == 0) {  // delete
    auto it = vars.find(key);
    if (it == vars.end()) return EFI_NOT_FOUND;
    vars.erase(it);
    return EFI_SUCCESS;
  }
  if (!data) return EFI_INVALID_PARAMETER;
  auto *bytes = static_cast<const uint8_t *>(data);
  // An existing entry is replaced whole, attributes as well as data.
  vars[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
  return EFI_SUCCESS;
}

// ---- RNG -------------------------------------------------------------------------------------

EFI_STATUS get_rng(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, uint8_t *value) {
  auto &m = fw_impl();
  // Recorded before any check, so refused requests appear in rng_algorithms() too.
  m.rng_algorithms.push_back(algorithm ? *algorithm : EFI_GUID{});
  RngState *rng = nullptr;
  // The protocol pointer identifies the generator, so several installed ones each keep their own
  // bytes and position.
  for (auto &r : m.rngs)
    if (&r->protocol == self) rng = r.get();
  if (!rng || !value || length == 0) return EFI_INVALID_PARAMETER;
  if (algorithm && !(*algorithm == EFI_RNG_ALGORITHM_RAW && rng->raw_supported)) return EFI_UNSUPPORTED;
  // The position carries over between calls. With bytes 1, 2, 3 and a first request of 5 the
  // caller gets 1, 2, 3, 1, 2, and the next request begins with 3. With no bytes given, the low 8
  // bits of the position are served, repeating after 256.
  for (UINTN i = 0; i < length; ++i, ++rng->position)
    value[i] = rng->bytes.empty() ? static_cast<uint8_t>(rng->position)
                                  : rng->bytes[rng->position % rng->bytes.size()];
  return EFI_SUCCESS;
}

// ---- time, exit, runtime map -----------------------------------------------------------------

EFI_STATUS stall(UINTN us) {
  // Moves the simulated clock on, so a long stall costs a test no real waiting.
  fw().advance_us(us);
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key) {
  auto &m = fw_impl();
  // The key must equal the current one, so any change to the map since the caller's GetMemoryMap,
  // such as an AllocatePages or touch_map(), causes a refusal. The caller then has to fetch the
  // map again and retry.
  if (image != fw().image_handle() || key != m.map_key) {
    m.exit_failed_once = true;  // from now on only the memory-map services may be called
    return EFI_INVALID_PARAMETER;
  }
  m.exited = true;
  // As UEFI prescribes, the console and boot service pointers vanish from the system table, so
  // code that goes through it after the exit hits a null pointer. Runtime services and
  // configuration tables remain reachable.
  EFI_SYSTEM_TABLE &st = m.system_table;
  st.BootServices = nullptr;
  st.ConIn = nullptr;
  st.ConOut = nullptr;
  st.StdErr = nullptr;
  st.ConsoleInHandle = nullptr;
  st.ConsoleOutHandle = nullptr;
  st.StandardErrorHandle = nullptr;
  return EFI_SUCCESS;
}

// A descriptor format other than the firmware's own is refused, as UEFI allows.
EFI_STATUS set_virtual_address_map(UINTN size, UINTN dsize, uint32_t version,
                                   EFI_MEMORY_DESCRIPTOR *map) {
  auto &m = fw_impl();
  // Accepted once, and not before a successful ExitBootServices.
  if (!m.exited || m.virtual_map_set) return EFI_UNSUPPORTED;
  // The minimum for dsize comes first, so size % dsize cannot divide by zero. A size of 0 is
  // accepted even with a null map and records an empty virtual map.
  if (dsize < sizeof(EFI_MEMORY_DESCRIPTOR) || version != m.options.descriptor_version ||
      (size && !map) || size % dsize)
    return EFI_INVALID_PARAMETER;
  auto *bytes = reinterpret_cast<const uint8_t *>(map);
  // Steps by the caller's dsize but copies just the compiled part: with size 96 and dsize 48,
  // descriptors are read at bytes 0 and 48 and the tail of each is skipped.
  for (UINTN at = 0; at < size; at += dsize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + at, sizeof d);
    m.virtual_map.push_back(d);
  }
  m.virtual_map_set = true;
  return EFI_SUCCESS;
}

// Services whose fakes belong to other modules until they install their own.
EFI_STATUS unsupported_create_event(uint32_t, EFI_TPL, void *, void *, EFI_EVENT *) {
  FAKEFW_SERVE("CreateEvent", EFI_UNSUPPORTED);
}
EFI_STATUS unsupported_set_timer(EFI_EVENT, EFI_TIMER_DELAY, uint64_t) { FAKEFW_SERVE("SetTimer", EFI_UNSUPPORTED); }
EFI_STATUS unsupported_wait_for_event(UINTN, EFI_EVENT *, UINTN *) { FAKEFW_SERVE("WaitForEvent", EFI_UNSUPPORTED); }
EFI_STATUS unsupported_close_event(EFI_EVENT) { FAKEFW_SERVE("CloseEvent", EFI_UNSUPPORTED); }
EFI_STATUS unsupported_disconnect(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  FAKEFW_SERVE("DisconnectController", EFI_UNSUPPORTED);
}

// UEFI refuses a withdrawal with EFI_NOT_FOUND exactly when no entry has the GUID, so an
// injected EFI_NOT_FOUND on one stands for an entry that is already gone: the fake removes it.
EFI_STATUS thunk_install_configuration_table(const EFI_GUID *g, void *t) {
  if (EFI_STATUS injected = fw().enter("InstallConfigurationTable")) {
    // Applies to withdrawals alone, where the table pointer is null; an injected failure on an
    // install leaves the tables as they were. The result is ignored because the entry may really
    // be absent.
    if (injected == EFI_NOT_FOUND && g && !t) fw_impl().table_install(*g, nullptr);
    return injected;
  }
  EFI_STATUS served = install_configuration_table(g, t);
  fw().finish("InstallConfigurationTable");
  return served;
}
EFI_STATUS thunk_handle_protocol(EFI_HANDLE h, const EFI_GUID *g, void **i) {
  FAKEFW_SERVE("HandleProtocol", handle_protocol(h, g, i));
}
EFI_STATUS thunk_locate_protocol(const EFI_GUID *g, void *r, void **i) {
  FAKEFW_SERVE("LocateProtocol", locate_protocol(g, r, i));
}
EFI_STATUS thunk_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE k, const EFI_GUID *g, void *s, UINTN *n,
                                      EFI_HANDLE **b) {
  FAKEFW_SERVE("LocateHandleBuffer", locate_handle_buffer(k, g, s, n, b));
}
EFI_STATUS thunk_locate_device_path(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **p, EFI_HANDLE *d) {
  FAKEFW_SERVE("LocateDevicePath", locate_device_path(g, p, d));
}
EFI_STATUS thunk_stall(UINTN us) { FAKEFW_SERVE("Stall", stall(us)); }
// An injected failure opens the exit window just as a refused map key does.
EFI_STATUS thunk_exit_boot_services(EFI_HANDLE h, UINTN k) {
  if (EFI_STATUS injected = fw().enter("ExitBootServices")) {
    fw_impl().exit_failed_once = true;
    return injected;
  }
  EFI_STATUS served = exit_boot_services(h, k);
  fw().finish("ExitBootServices");
  return served;
}
EFI_STATUS thunk_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *s, const CHAR16 *t) {
  FAKEFW_SERVE("OutputString", output_string(s, t));
}
EFI_STATUS thunk_conout_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *s, BOOLEAN v) {
  FAKEFW_SERVE("ConOut.Reset", conout_reset(s, v));
}
EFI_STATUS thunk_conin_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *s, BOOLEAN v) {
  FAKEFW_SERVE("ConIn.Reset", conin_reset(s, v));
}
EFI_STATUS thunk_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *s, EFI_INPUT_KEY *k) {
  FAKEFW_SERVE("ReadKeyStroke", read_key_stroke(s, k));
}
EFI_STATUS thunk_get_variable(const CHAR16 *n, const EFI_GUID *g, uint32_t *a, UINTN *s, void *d) {
  FAKEFW_SERVE("GetVariable", get_variable(n, g, a, s, d));
}
EFI_STATUS thunk_set_variable(const CHAR16 *n, const EFI_GUID *g, uint32_t a, UINTN s, const void *d) {
  FAKEFW_SERVE("SetVariable", set_variable(n, g, a, s, d));
}
EFI_STATUS thunk_get_rng(EFI_RNG_PROTOCOL *p, const EFI_GUID *a, UINTN n, uint8_t *v) {
  FAKEFW_SERVE("GetRNG", get_rng(p, a, n, v));
}
EFI_STATUS thunk_set_virtual_address_map(UINTN s, UINTN ds, uint32_t dv, EFI_MEMORY_DESCRIPTOR *m) {
  FAKEFW_SERVE("SetVirtualAddressMap", set_virtual_address_map(s, ds, dv, m));
}

constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;   // "IBI SYST"
constexpr uint64_t BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
constexpr uint64_t RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

}  // namespace

// Fills the tables with pointers to this object's own members, so the Impl must stay at one
// address while they are in use. Other modules replace entries such as CreateEvent afterwards;
// running this again would undo that.
void FakeFirmware::Impl::install_services() {
  EFI_BOOT_SERVICES &bs = boot_services;
  bs.Hdr = {BOOT_SERVICES_SIGNATURE, (2u << 16) | 70, sizeof bs, 0, 0};
  bs.CreateEvent = &unsupported_create_event;
  bs.SetTimer = &unsupported_set_timer;
  bs.WaitForEvent = &unsupported_wait_for_event;
  bs.CloseEvent = &unsupported_close_event;
  bs.DisconnectController = &unsupported_disconnect;
  bs.HandleProtocol = &thunk_handle_protocol;
  bs.LocateDevicePath = &thunk_locate_device_path;
  bs.InstallConfigurationTable = &thunk_install_configuration_table;
  bs.ExitBootServices = &thunk_exit_boot_services;
  bs.Stall = &thunk_stall;
  bs.LocateHandleBuffer = &thunk_locate_handle_buffer;
  bs.LocateProtocol = &thunk_locate_protocol;

  EFI_RUNTIME_SERVICES &rt = runtime_services;
  rt.Hdr = {RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 70, sizeof rt, 0, 0};
  rt.GetVariable = &thunk_get_variable;
  rt.SetVariable = &thunk_set_variable;
  rt.SetVirtualAddressMap = &thunk_set_virtual_address_map;

  conout.Reset = &thunk_conout_reset;
  conout.OutputString = &thunk_output_string;
  conin.Reset = &thunk_conin_reset;
  conin.ReadKeyStroke = &thunk_read_key_stroke;
  conin.WaitForKey = &wait_for_key_token;

  // A handle is the address of its record. Holding records through unique_ptr keeps those
  // addresses valid when the vector grows.
  auto new_handle = [this] {
    handles.push_back(std::make_unique<HandleRecord>());
    return static_cast<EFI_HANDLE>(handles.back().get());
  };
  // image_handle() returns the front of the list, and ExitBootServices compares against it, so no
  // handle may be created before this one.
  EFI_HANDLE image = new_handle();  // always the first handle
  EFI_SYSTEM_TABLE &st = system_table;
  st.Hdr = {SYSTEM_TABLE_SIGNATURE, (2u << 16) | 70, sizeof st, 0, 0};
  st.FirmwareVendor = vendor.data();
  st.FirmwareRevision = 0x10000;
  st.ConsoleInHandle = new_handle();
  st.ConIn = &conin;
  st.ConsoleOutHandle = new_handle();
  st.ConOut = &conout;
  // Standard error shares the console's handle and protocol, so text written to either ends up in
  // conout_calls in the order of the calls.
  st.StandardErrorHandle = st.ConsoleOutHandle;
  st.StdErr = &conout;
  st.RuntimeServices = &runtime_services;
  st.BootServices = &boot_services;
  publish_tables();

  loaded_image.Revision = 0x1000;
  loaded_image.SystemTable = &system_table;
  loaded_image.ImageCodeType = EfiLoaderCode;
  loaded_image.ImageDataType = EfiLoaderData;
  find_handle(image)->protocols.push_back({EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image});
}

HandleRecord *FakeFirmware::Impl::find_handle(EFI_HANDLE h) {
  // Compares addresses without reading through h; null or an unknown handle gives nullptr.
  for (auto &r : handles)
    if (r.get() == h) return r.get();
  return nullptr;
}

// The array moves on every change, as real firmware reallocates it: a stale pointer shows.
void FakeFirmware::Impl::publish_tables() {
  // The copy is made while the old array is still alive, so a non-empty one must land at a
  // different address. Replacing published then frees the old array.
  auto fresh = std::make_unique<std::vector<EFI_CONFIGURATION_TABLE>>(tables);
  published = std::move(fresh);
  system_table.NumberOfTableEntries = published->size();
  system_table.ConfigurationTable = published->empty() ? nullptr : published->data();
}

// Null removes, anything else installs or replaces. A replacement keeps its place: with tables A
// and B, a new pointer for A leaves the order A, B, while removing A and installing it again gives
// B, A. GUIDs stay unique, and removing an absent one fails without republishing.
EFI_STATUS FakeFirmware::Impl::table_install(const EFI_GUID &guid, void *table) {
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!(tables[i].VendorGuid == guid)) continue;
    if (table)
      tables[i].VendorTable = table;
    else
      tables.erase(tables.begin() + static_cast<long>(i));
    publish_tables();
    return EFI_SUCCESS;
  }
  if (!table) return EFI_NOT_FOUND;
  tables.push_back({guid, table});
  publish_tables();
  return EFI_SUCCESS;
}

// ---- test-side API ---------------------------------------------------------------------------

EFI_HANDLE FakeFirmware::image_handle() { return impl_->handles.front().get(); }
EFI_LOADED_IMAGE_PROTOCOL *FakeFirmware::loaded_image() { return &impl_->loaded_image; }

void FakeFirmware::set_load_options(const void *bytes, uint32_t size) {
  Impl &m = *impl_;
  auto *p = static_cast<const uint8_t *>(bytes);
  // Exactly size bytes, so a read past the options is an overrun the sanitizers see; a
  // non-NULL pointer with size 0 stays non-NULL, as firmware may hand it.
  m.load_options.assign(p, p ? p + size : p);
  // An empty vector may return null from data(); reserving one byte gives it storage and so a
  // non-null pointer for size 0.
  m.load_options.reserve(1);
  m.loaded_image.LoadOptions = bytes ? m.load_options.data() : nullptr;
  m.loaded_image.LoadOptionsSize = size;
}

void FakeFirmware::set_load_options_utf16(const std::u16string &text, bool with_nul) {
  // The size is in bytes and includes the NUL if asked for: two characters with the NUL make 3
  // units, so 6 bytes. c_str() supplies that NUL.
  size_t units = text.size() + (with_nul ? 1 : 0);
  set_load_options(text.c_str(), static_cast<uint32_t>(units * sizeof(char16_t)));
}

void *FakeFirmware::table(const EFI_GUID &guid) const {
  // A stored pointer is never null, since table_install treats null as removal, so nullptr here
  // means the GUID is absent.
  for (auto &t : impl_->tables)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

std::vector<EFI_GUID> FakeFirmware::table_order() const {
  std::vector<EFI_GUID> out;
  for (auto &t : impl_->tables) out.push_back(t.VendorGuid);
  return out;
}

void FakeFirmware::install_table(const EFI_GUID &guid, void *table) { impl_->table_install(guid, table); }

EFI_HANDLE FakeFirmware::add_handle() {
  impl_->handles.push_back(std::make_unique<HandleRecord>());
  return impl_->handles.back().get();
}

void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  HandleRecord *h = impl_->find_handle(handle);
  // An unknown handle is a mistake in the test itself, so the run stops instead of returning an
  // error.
  if (!h) std::abort();
  // A handle holds one interface per GUID, and installing again replaces it. The pointer is stored
  // as given, so the interface must outlive its use.
  for (auto &[g, iface] : h->protocols)
    if (g == guid) {
      iface = interface;
      return;
    }
  h->protocols.push_back({guid, interface});
}

void FakeFirmware::install_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path) {
  HandleRecord *h = impl_->find_handle(handle);
  if (!h) std::abort();
  // The copy must be in place before its data() is published below. Calling this again for the
  // same handle may move the bytes, and install_protocol then replaces the old pointer.
  h->device_path = path;
  install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, h->device_path.data());
}

void FakeFirmware::set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                                const std::vector<uint8_t> &data) {
  // Unlike the SetVariable service, empty data or zero attributes do not delete here, so a test
  // can create a variable of zero length. The call is neither counted nor open to injected faults.
  impl_->variables[{name, guid_key(guid)}] = {attributes, data};
}

bool FakeFirmware::has_variable(const std::u16string &name, const EFI_GUID &guid) const {
  return impl_->variables.count({name, guid_key(guid)}) != 0;
}

std::vector<uint8_t> FakeFirmware::variable(const std::u16string &name, const EFI_GUID &guid) const {
  auto it = impl_->variables.find({name, guid_key(guid)});
  // An absent variable and an empty one look the same here; has_variable tells them apart.
  return it == impl_->variables.end() ? std::vector<uint8_t>{} : it->second.data;
}

const std::vector<std::u16string> &FakeFirmware::conout_calls() const { return impl_->conout_calls; }

std::string FakeFirmware::conout_text() const {
  std::string out;
  // Appends one code point as UTF-8, in one to four bytes: U+00E9 becomes c3 a9, and U+FFFD
  // becomes ef bf bd.
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  };
  for (const std::u16string &s : impl_->conout_calls)
    for (size_t i = 0; i < s.size(); ++i) {
      uint32_t u = s[i];
      // Pairs are joined within one call; a pair split over two OutputString calls gives two
      // U+FFFD.
      if (u >= 0xd800 && u <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
        // For d83d de00 this is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, written as f0 9f 98 80.
        // The extra ++i skips the low half, which would otherwise be reported as a lone surrogate.
        put(0x10000 + ((u - 0xd800) << 10) + (s[i + 1] - 0xdc00));
        ++i;
      } else {
        put(u >= 0xd800 && u <= 0xdfff ? 0xfffd : u);
      }
    }
  return out;
}

void FakeFirmware::clear_conout() { impl_->conout_calls.clear(); }

void FakeFirmware::install_rng(std::vector<uint8_t> bytes, bool raw_supported) {
  // The state sits behind a unique_ptr, so the protocol address installed below remains valid
  // after the pointer moves into rngs. get_rng recognises the generator by that same address.
  auto rng = std::make_unique<RngState>();
  rng->protocol.GetRNG = &thunk_get_rng;
  rng->bytes = std::move(bytes);
  rng->raw_supported = raw_supported;
  EFI_HANDLE h = add_handle();
  install_protocol(h, EFI_RNG_PROTOCOL_GUID, &rng->protocol);
  impl_->rngs.push_back(std::move(rng));
}

const std::vector<EFI_GUID> &FakeFirmware::rng_algorithms() const { return impl_->rng_algorithms; }

}  // namespace fakefw
