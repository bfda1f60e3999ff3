// The fake firmware's memory: an arena behind the backed regions, the descriptor list with
// page allocation over it, pool from the host heap, and the memory map with its key.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/fakefw/fakefw.h"
#include "tests/fakefw/fakefw_impl.h"

namespace fakefw {

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t ARENA_ALIGN = 2ull << 20;
constexpr uint8_t POOL_FILL = 0xa5;  // pool content is never zero, like real firmware's

// One past the last byte, so ranges here are half-open. A descriptor of zero pages ends where it
// starts.
uint64_t end_of(const EFI_MEMORY_DESCRIPTOR &d) { return d.PhysicalStart + d.NumberOfPages * PAGE; }

// What a caller may request: any defined type except free memory itself, plus 0x70000000 and up,
// which UEFI leaves to OEMs and OS loaders. The numbers from EfiMaxMemoryType up to 0x70000000 are
// refused.
bool valid_type(uint32_t type) {
  return type < EfiMaxMemoryType ? type != EfiConventionalMemory : type >= 0x70000000u;
}

FakeFirmware &fw() { return FakeFirmware::current(); }

}  // namespace

void FakeFirmware::Impl::memory_init() {
  uint64_t backed = 0;
  for (const RegionSpec &r : options.regions)
    if (r.backed) backed += r.pages * PAGE;
  if (backed) {
    // mmap promises page alignment and no more, so one extra ARENA_ALIGN leaves room to round the
    // start up. With p at 0x7f0000123000, backed_start becomes 0x7f0000200000, and the backed
    // bytes still end inside the mapping.
    arena_mapping = backed + ARENA_ALIGN;
    void *p = mmap(nullptr, arena_mapping, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      std::perror("fakefw: arena");
      std::abort();
    }
    arena = static_cast<uint8_t *>(p);
    backed_start = (reinterpret_cast<uint64_t>(p) + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
    backed_end = backed_start + backed;
  }
  // Backed regions are laid end to end in the order of the options, whatever their physical_start
  // says.
  uint64_t next = backed_start;
  for (const RegionSpec &r : options.regions) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    d.PhysicalStart = r.backed ? next : r.physical_start;
    if (r.backed) next += r.pages * PAGE;
    if (r.pages || !r.backed) descriptors.push_back({d, false});
  }
  // Unbacked regions may lie anywhere. Merging compares list neighbours and the top-down search
  // walks the list backwards, so both depend on ascending addresses.
  std::sort(descriptors.begin(), descriptors.end(),
            [](const Descriptor &a, const Descriptor &b) { return a.d.PhysicalStart < b.d.PhysicalStart; });
  coalesce();
}

void FakeFirmware::Impl::memory_release() {
  // The unmap takes the address and length mmap dealt with, not the rounded backed_start.
  if (arena) munmap(arena, arena_mapping);
  arena = nullptr;
}

// Splits descriptors at the range's edges and gives every page inside it the new type.
void FakeFirmware::Impl::set_range_type(uint64_t start, uint64_t pages, uint32_t type) {
  uint64_t end = start + pages * PAGE;
  std::vector<Descriptor> out;
  for (const Descriptor &x : descriptors) {
    uint64_t s = x.d.PhysicalStart, e = end_of(x.d);
    if (e <= start || s >= end) {
      out.push_back(x);
      continue;
    }
    // Copies x with new bounds and type, so the attribute and the fixed mark survive a split. An
    // empty piece is dropped, which lets the three calls below cover every kind of overlap without
    // further cases.
    auto piece = [&](uint64_t a, uint64_t b, uint32_t t) {
      if (a >= b) return;
      Descriptor y = x;
      y.d.PhysicalStart = a;
      y.d.NumberOfPages = (b - a) / PAGE;
      y.d.Type = t;
      out.push_back(y);
    };
    // Part before the range, part inside it, part after it. For 16 pages at 0x100000 and a
    // one-page range at 0x10f000, this gives 15 pages of the old type, one page of the new type,
    // and nothing for the third call.
    piece(s, std::max(s, start), x.d.Type);
    piece(std::max(s, start), std::min(e, end), type);
    piece(std::min(e, end), e, x.d.Type);
  }
  descriptors = out;
  coalesce();
  // Allocating and freeing pages both come through here, so either makes a key from an earlier
  // GetMemoryMap stale and ExitBootServices refuses it.
  map_key++;
}

// Joins neighbours of equal type and attribute that touch, so freeing a page restores the single
// descriptor its allocation had split. It needs the list sorted by address. Fixed descriptors,
// those from add_descriptor, stay separate even when they match a neighbour.
void FakeFirmware::Impl::coalesce() {
  std::vector<Descriptor> out;
  for (const Descriptor &x : descriptors) {
    if (!out.empty()) {
      Descriptor &p = out.back();
      if (!p.fixed && !x.fixed && p.d.Type == x.d.Type && p.d.Attribute == x.d.Attribute &&
          end_of(p.d) == x.d.PhysicalStart) {
        p.d.NumberOfPages += x.d.NumberOfPages;
        continue;
      }
    }
    out.push_back(x);
  }
  descriptors = out;
}

// Pool lives on the host heap, outside the arena and the descriptor list, so it leaves the map and
// its key alone. A request for zero bytes still gets a pointer of its own that can be freed. The
// entry in pools is what makes a later pool_free succeed.
void *FakeFirmware::Impl::pool_allocate(uint32_t type, size_t size) {
  void *p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  std::memset(p, POOL_FILL, size);
  pools[p] = {reinterpret_cast<uint64_t>(p), size, type, true};
  return p;
}

// The pointer is looked up before it is released, so an unknown, null or already freed one gives
// false and never reaches free().
bool FakeFirmware::Impl::pool_free(void *p) {
  auto it = pools.find(p);
  if (it == pools.end()) return false;
  std::free(p);
  pools.erase(it);
  return true;
}

// ---- services ------------------------------------------------------------------------------

namespace {

// The highest page-aligned start of `pages` pages whose last byte is at or below max, or 0
// with found false.
bool find_top_down(const std::vector<Descriptor> &ds, uint64_t pages, uint64_t max, uint64_t *out) {
  uint64_t bytes = pages * PAGE;
  // Walking backwards over the ascending list finds the highest fitting region first.
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
    const EFI_MEMORY_DESCRIPTOR &d = it->d;
    if (d.Type != EfiConventionalMemory || d.NumberOfPages < pages) continue;
    uint64_t top = end_of(d);  // one past the last byte
    // max names the last usable byte, hence the + 1, and UINT64_MAX means no limit because adding
    // 1 would wrap to 0. For two pages, max 0x12345 and a region from 0x10000 to 0x20000, top
    // becomes 0x12346 rounded down to 0x12000, and the start is 0x10000.
    if (max != UINT64_MAX && top > max + 1) top = (max + 1) & ~(PAGE - 1);
    if (top < d.PhysicalStart + bytes) continue;
    *out = top - bytes;
    return true;
  }
  return false;
}

bool range_is_free(const std::vector<Descriptor> &ds, uint64_t start, uint64_t pages) {
  uint64_t end = start + pages * PAGE;
  // One descriptor must hold the whole range. Free neighbours that differ in attribute are not
  // merged, so a range crossing their border counts as not free.
  for (const Descriptor &x : ds)
    if (x.d.Type == EfiConventionalMemory && x.d.PhysicalStart <= start && end_of(x.d) >= end) return true;
  return false;
}

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE kind, EFI_MEMORY_TYPE type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory) {
  auto &m = fw_impl();
  if (!memory || !valid_type(type) || kind > AllocateAddress) return EFI_INVALID_PARAMETER;
  // The upper bound keeps pages * PAGE from overflowing in the searches below.
  if (pages == 0 || pages > (UINT64_MAX >> 12)) return EFI_OUT_OF_RESOURCES;
  uint64_t start = 0;
  if (kind == AllocateAddress) {
    start = *memory;
    if (start & (PAGE - 1)) return EFI_INVALID_PARAMETER;
    if (start + pages * PAGE < start || !range_is_free(m.descriptors, start, pages)) return EFI_NOT_FOUND;
  } else {
    uint64_t max = kind == AllocateMaxAddress ? *memory : UINT64_MAX;
    if (!find_top_down(m.descriptors, pages, max, &start)) return EFI_OUT_OF_RESOURCES;
  }
  // Two records change together: the descriptors, which the caller sees in the map, and page_runs,
  // which FreePages and outstanding() consult.
  m.set_range_type(start, pages, type);
  m.page_runs[start] = {pages, type};
  *memory = start;
  return EFI_SUCCESS;
}

// True when every page of the range belongs to runs handed out by AllocatePages.
bool range_allocated(const std::map<uint64_t, PageRun> &runs, uint64_t start, uint64_t end) {
  // `at` is the first byte not yet known to be covered. The walk starts at the run beginning at or
  // below start and stops at the first gap. With runs 0x1000-0x3000 and 0x3000-0x4000, the range
  // 0x2000-0x4000 passes: at moves to 0x3000, then to 0x4000.
  uint64_t at = start;
  auto it = runs.upper_bound(start);
  if (it == runs.begin()) return false;
  --it;
  for (; it != runs.end() && at < end; ++it) {
    uint64_t s = it->first, e = s + it->second.pages * PAGE;
    if (s > at || e <= at) return false;
    at = e;
  }
  return at >= end;
}

void drop_runs(std::map<uint64_t, PageRun> &runs, uint64_t start, uint64_t end) {
  std::map<uint64_t, PageRun> out;
  // A run cut by the range keeps what lies outside it. Releasing 0x2000-0x3000 from a four-page
  // run at 0x1000 leaves one page at 0x1000 and two at 0x3000, both with the old type.
  for (auto &[s, r] : runs) {
    uint64_t e = s + r.pages * PAGE;
    if (e <= start || s >= end) {
      out[s] = r;
      continue;
    }
    if (s < start) out[s] = {(start - s) / PAGE, r.type};
    if (e > end) out[end] = {(e - end) / PAGE, r.type};
  }
  runs = out;
}

EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto &m = fw_impl();
  if (memory & (PAGE - 1)) return EFI_INVALID_PARAMETER;
  uint64_t end = memory + pages * PAGE;
  if (pages == 0 || end < memory || !range_allocated(m.page_runs, memory, end)) {
    char text[96];  // callers often drop this status: the record makes a double release visible
    std::snprintf(text, sizeof text, "FreePages of unallocated 0x%llx, %llu pages",
                  static_cast<unsigned long long>(memory), static_cast<unsigned long long>(pages));
    m.faults.emplace_back(text);
    return EFI_NOT_FOUND;
  }
  // The release may cover part of one allocation or span several adjacent ones, so runs are
  // trimmed by range rather than looked up by start address.
  drop_runs(m.page_runs, memory, end);
  m.set_range_type(memory, pages, EfiConventionalMemory);
  return EFI_SUCCESS;
}

EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *dsize,
                          uint32_t *dversion) {
  auto &m = fw_impl();
  if (!size) return EFI_INVALID_PARAMETER;
  uint64_t stride = m.options.descriptor_size;
  uint64_t needed = m.descriptors.size() * stride;
  // The size is judged before the other pointers, so a probe with size 0 and a null map learns the
  // needed size. The key is not written on this path.
  if (*size < needed) {
    *size = needed;
    if (m.options.probe_writes_descriptor_size) {
      if (dsize) *dsize = stride;
      if (dversion) *dversion = m.options.descriptor_version;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map || !key || !dsize || !dversion) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<uint8_t *>(map);
  const size_t count = m.descriptors.size();
  for (size_t i = 0; i < count; ++i) {
    const Descriptor &x = m.descriptors[m.options.map_descending ? count - 1 - i : i];
    // Entries lie stride bytes apart, not sizeof apart. With the default stride of 48 and a
    // compiled descriptor of 40 bytes, entry 2 starts at byte 96 and its last 8 bytes are zero.
    std::memset(out + i * stride, 0, stride);
    std::memcpy(out + i * stride, &x.d, std::min<uint64_t>(stride, sizeof(EFI_MEMORY_DESCRIPTOR)));
  }
  *size = needed;
  *key = m.map_key;
  *dsize = stride;
  *dversion = m.options.descriptor_version;
  return EFI_SUCCESS;
}

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (!buffer || !valid_type(type)) return EFI_INVALID_PARAMETER;
  if (size > (1ull << 40)) return EFI_OUT_OF_RESOURCES;
  void *p = fw_impl().pool_allocate(type, size);
  if (!p) return EFI_OUT_OF_RESOURCES;
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS free_pool(void *buffer) {
  auto &m = fw_impl();
  if (m.pool_free(buffer)) return EFI_SUCCESS;
  char text[64];
  std::snprintf(text, sizeof text, "FreePool of unknown pointer %p", buffer);
  m.faults.emplace_back(text);
  return EFI_INVALID_PARAMETER;
}

// Each thunk: count (and maybe fail), do the work, then run the hooks.
#define FAKEFW_SERVE(NAME, WORK)                                          \
  if (EFI_STATUS injected = fw().enter(NAME)) return injected;            \
  EFI_STATUS served = WORK;                                               \
  fw().finish(NAME);                                                      \
  return served

EFI_STATUS thunk_allocate_pages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE mt, UINTN n, EFI_PHYSICAL_ADDRESS *a) {
  FAKEFW_SERVE("AllocatePages", allocate_pages(t, mt, n, a));
}
EFI_STATUS thunk_free_pages(EFI_PHYSICAL_ADDRESS a, UINTN n) { FAKEFW_SERVE("FreePages", free_pages(a, n)); }
EFI_STATUS thunk_get_memory_map(UINTN *s, EFI_MEMORY_DESCRIPTOR *m, UINTN *k, UINTN *ds, uint32_t *dv) {
  FAKEFW_SERVE("GetMemoryMap", get_memory_map(s, m, k, ds, dv));
}
EFI_STATUS thunk_allocate_pool(EFI_MEMORY_TYPE t, UINTN s, void **b) {
  FAKEFW_SERVE("AllocatePool", allocate_pool(t, s, b));
}
EFI_STATUS thunk_free_pool(void *b) { FAKEFW_SERVE("FreePool", free_pool(b)); }

void thunk_copy_mem(void *dst, const void *src, UINTN n) {
  fw().note("CopyMem");
  // UEFI lets the two CopyMem buffers overlap, so this must be memmove.
  std::memmove(dst, src, n);
  fw().finish("CopyMem");
}

void thunk_set_mem(void *dst, UINTN n, uint8_t value) {
  fw().note("SetMem");
  std::memset(dst, value, n);
  fw().finish("SetMem");
}

}  // namespace

// Fills the entries that install_services leaves alone, so the two may run in either order.
void FakeFirmware::Impl::install_memory_services() {
  boot_services.AllocatePages = &thunk_allocate_pages;
  boot_services.FreePages = &thunk_free_pages;
  boot_services.GetMemoryMap = &thunk_get_memory_map;
  boot_services.AllocatePool = &thunk_allocate_pool;
  boot_services.FreePool = &thunk_free_pool;
  boot_services.CopyMem = &thunk_copy_mem;
  boot_services.SetMem = &thunk_set_mem;
}

// ---- test-side API ---------------------------------------------------------------------

std::vector<EFI_MEMORY_DESCRIPTOR> FakeFirmware::memory_map() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (const Descriptor &x : impl_->descriptors) out.push_back(x.d);
  // Same order as GetMemoryMap, so a test can compare the two entry by entry.
  if (impl_->options.map_descending) std::reverse(out.begin(), out.end());
  return out;
}

uint64_t FakeFirmware::map_key() const { return impl_->map_key; }

void FakeFirmware::add_descriptor(const EFI_MEMORY_DESCRIPTOR &d) {
  Impl &m = *impl_;
  uint64_t start = d.PhysicalStart, end = start + d.NumberOfPages * PAGE;
  std::vector<Descriptor> out;
  for (const Descriptor &x : m.descriptors) {  // the new descriptor replaces what it overlaps
    uint64_t s = x.d.PhysicalStart, e = end_of(x.d);
    if (e <= start || s >= end) {
      out.push_back(x);
      continue;
    }
    // What sticks out on either side of the new descriptor keeps its own type, attribute and fixed
    // mark.
    if (s < start) out.push_back({{x.d.Type, 0, s, 0, (start - s) / PAGE, x.d.Attribute}, x.fixed});
    if (e > end) out.push_back({{x.d.Type, 0, end, 0, (e - end) / PAGE, x.d.Attribute}, x.fixed});
  }
  // The fixed mark keeps coalesce from merging this entry into a neighbour. It is appended at the
  // end, so the list must be sorted again before use.
  out.push_back({d, true});
  std::sort(out.begin(), out.end(),
            [](const Descriptor &a, const Descriptor &b) { return a.d.PhysicalStart < b.d.PhysicalStart; });
  m.descriptors = out;
  m.map_key++;
}

void FakeFirmware::touch_map() { impl_->map_key++; }

std::vector<Allocation> FakeFirmware::outstanding() const {
  std::vector<Allocation> out;
  // Page runs are listed as they now stand: after a partial FreePages the remaining pieces appear
  // as separate entries.
  for (auto &[s, r] : impl_->page_runs) out.push_back({s, r.pages * PAGE, r.type, false});
  for (auto &[p, a] : impl_->pools) out.push_back(a);
  return out;
}

std::string FakeFirmware::describe_outstanding() const {
  std::ostringstream text;
  for (const Allocation &a : outstanding())
    text << (a.pool ? "pool " : "pages ") << std::hex << "0x" << a.address << " size 0x" << a.size
         << std::dec << " type " << a.type << "\n";
  return text.str();
}

bool FakeFirmware::is_backed(uint64_t address, uint64_t size) const {
  // Subtracting instead of adding address + size avoids an overflow for huge sizes. For an address
  // beyond backed_end the difference wraps to a large number, and the last test rejects that case.
  return address >= impl_->backed_start && size <= impl_->backed_end - address &&
         address <= impl_->backed_end;
}

void *FakeFirmware::allocate_pool_for_caller(uint32_t type, size_t size) {
  return impl_->pool_allocate(type, size);
}

}  // namespace fakefw
