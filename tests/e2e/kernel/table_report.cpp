// The configuration tables reached through the system table that /chosen names, with the
// contents of every table the stub publishes.
#include "tests/e2e/kernel/kernel.h"

namespace zimg::zk {
namespace {

constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t ENTRY_SIZE = 24;                                 // GUID + table pointer

// Writes 32 digits, 4 dashes and the NUL, so out needs at least 37 bytes. The digits are lowercase
// because report_table compares the text exactly.
void guid_text(const uint8_t *guid, char *out) {
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  int n = 0;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
    uint8_t b = guid[order[i]];
    out[n++] = "0123456789abcdef"[b >> 4];
    out[n++] = "0123456789abcdef"[b & 0xf];
  }
  out[n] = 0;
}

void field(const char *name, uint64_t value) {
  out_str(" ");
  out_str(name);
  out_str("=");
  out_dec(value);
}

void report_display(const uint8_t *t) {
  out_line_start("display");
  field("kind", t[0x0f]);
  // Fields are put together from bytes because they are little-endian and some, such as the one at
  // 0x36, are not aligned to their size.
  field("width", t[0x12] | t[0x13] << 8);
  field("height", t[0x14] | t[0x15] << 8);
  field("bpp", t[0x16] | t[0x17] << 8);
  field("fb_low", le32(t + 0x18));
  field("fb_bytes", le32(t + 0x1c));
  field("stride", t[0x24] | t[0x25] << 8);
  field("red_bits", t[0x26]);
  field("red_shift", t[0x27]);
  field("green_bits", t[0x28]);
  field("green_shift", t[0x29]);
  field("blue_bits", t[0x2a]);
  field("blue_shift", t[0x2b]);
  field("pad_bits", t[0x2c]);
  field("pad_shift", t[0x2d]);
  field("one", t[0x32] | t[0x33] << 8);
  field("flags", le32(t + 0x36));
  field("fb_high", le32(t + 0x3a));
  out_str(" hex=");
  // The dump covers every field printed above, the last of which ends at 0x3d.
  out_bytes_hex(t, 64);
  out_line_end();
}

void report_initrd(const uint8_t *t) {
  uint64_t address = le64(t), length = le64(t + 8);
  out_line_start("initrd");
  out_str(" addr=");
  out_hex(address);
  field("len", length);
  out_str(" fnv=");
  // The table holds only the address and the length; the checksum is taken over the memory they
  // describe, so that range must be readable at this point.
  out_hex(fnv1a(FNV_OFFSET, reinterpret_cast<const uint8_t *>(address), length));
  out_line_end();
}

// One event of the log, located: its digests and its data.
struct Event {
  uint32_t pcr, type, digest_count;
  uint16_t digest_id[4];
  // Offsets count from the start of the event, not of the log, so they are used with the same e
  // that was passed to the function that located it.
  uint32_t digest_at[4], digest_size[4];
  uint32_t data_at, data_size;
  uint64_t size;  // 0: the event could not be sized
};

// A crypto-agile log opens with its "Spec ID Event03" entry, which lists each algorithm's digest size.
struct AlgorithmList {
  const uint8_t *pairs;
  uint32_t count;
};

uint32_t digest_size_of(const AlgorithmList &list, uint32_t id) {
  // Each pair is 4 bytes, a 16-bit algorithm number and a 16-bit digest size, both little-endian.
  // An unlisted number gives 0, which event2_at treats as the end of what it can parse.
  for (uint32_t a = 0; a < list.count; a++)
    if (uint32_t(list.pairs[4 * a] | list.pairs[4 * a + 1] << 8) == id)
      return list.pairs[4 * a + 2] | list.pairs[4 * a + 3] << 8;
  return 0;
}

// A TCG 1.2 entry: PCR, type, a SHA-1 digest, then the data.
Event event1_at(const uint8_t *e) {
  // The fixed part is 32 bytes: PCR at 0, type at 4, the 20-byte digest at 8 and the data length
  // at 28. Algorithm number 4 is SHA-1.
  Event ev = {le32(e), le32(e + 4), 1, {4}, {8}, {20}, 32, le32(e + 28), 0};
  // The sum is 64-bit so that a huge data_size cannot wrap to a small size and pass the caller's
  // bounds test.
  ev.size = 32ull + ev.data_size;
  return ev;
}

// Finds the data by stepping over the digests, whose sizes come from the list. One SHA-256 digest
// has its number at 12 and its bytes at 14 to 45, so the data length is at 46 and the data at 50.
Event event2_at(const uint8_t *e, const AlgorithmList &list) {
  Event ev = {le32(e), le32(e + 4), le32(e + 8), {}, {}, {}, 0, 0, 0};
  uint32_t at = 12;
  for (uint32_t i = 0; i < ev.digest_count; i++) {
    uint32_t id = e[at] | e[at + 1] << 8, size = digest_size_of(list, id);
    // Without a size the next digest cannot be found, and the arrays hold four. Returning here
    // leaves size at 0, which both callers take as a reason to stop.
    if (!size || i >= 4) return ev;
    ev.digest_id[i] = static_cast<uint16_t>(id);
    ev.digest_at[i] = at + 2;
    ev.digest_size[i] = size;
    at += 2 + size;
  }
  ev.data_size = le32(e + at);
  ev.data_at = at + 4;
  ev.size = ev.data_at + uint64_t(ev.data_size);
  return ev;
}

// `at`: the event's offset in its log, so the runner can tell what came before a copy's end.
void report_event(const char *kind, const uint8_t *e, const Event &ev, uint64_t at) {
  out_line_start(kind);
  field("at", at);
  field("pcr", ev.pcr);
  field("type", ev.type);
  for (uint32_t i = 0; i < ev.digest_count && i < 4; i++) {
    out_str(" digest");
    out_dec(ev.digest_id[i]);
    out_str("=");
    out_bytes_hex(e + ev.digest_at[i], ev.digest_size[i]);
  }
  out_str(" data=");
  out_bytes_hex(e + ev.data_at, ev.data_size);
  out_line_end();
}

// Every event of PCR 9 (the stub's own measurements) is reported; the rest are only counted.
AlgorithmList report_event_log(const uint8_t *t) {
  // The table starts with a 9-byte header: two 32-bit sizes and a format byte. The log follows
  // directly, so its events are unaligned.
  uint32_t length = le32(t), format = t[8];
  out_line_start("evlog");
  field("len", length);
  field("final", le32(t + 4));
  field("format", format);
  out_line_end();
  const uint8_t *log = t + 9;
  uint64_t at = 0, count = 0;
  AlgorithmList list = {nullptr, 0};
  bool agile = format == 2;
  // 32 bytes is the fixed part of a TCG 1.2 entry, so event1_at reads its header only from within
  // the log.
  while (at + 32 <= length) {
    // Even an agile log has its first entry in the older layout; only the later ones use the
    // variable digest list.
    Event ev = (agile && count > 0) ? event2_at(log + at, list) : event1_at(log + at);
    if (!ev.size || at + ev.size > length) break;
    // The entry's data starts at 32 and the algorithm count is 24 bytes into it, at 56, with the
    // pairs from 60. This must be set before the second event is parsed. The list points into the
    // log and is not a copy.
    if (agile && count == 0) list = {log + at + 60, le32(log + at + 56)};
    if (ev.pcr == 9) report_event("event", log + at, ev, at);
    at += ev.size;
    count++;
  }
  out_line_start("evlog events=");
  out_dec(count);
  out_str(" walked=");
  out_dec(at);
  out_line_end();
  return list;
}

// The firmware's final-events table: what was measured after the log was copied (the
// stub's initrd among them), in the crypto-agile format of the log's Spec ID event.
void report_final_events(const uint8_t *t, const AlgorithmList &list) {
  uint64_t count = le64(t + 8), at = 0, reported = 0;
  const uint8_t *events = t + 16;
  // The table gives a count but no byte length, so the walk relies on each event's computed size.
  // The limit of 4096 bounds it when the count is implausible, and "walked" below "count" shows an
  // early stop.
  for (; reported < count && reported < 4096; reported++) {
    Event ev = event2_at(events + at, list);
    if (!ev.size) break;
    if (ev.pcr == 9) report_event("finalevent", events + at, ev, at);
    at += ev.size;
  }
  out_line_start("finalevents");
  field("count", count);
  field("walked", reported);
  field("bytes", at);
  out_line_end();
}

// What one table's report leaves for the reports after the walk.
struct TableFindings {
  // The final events can be parsed only with the log's algorithm list, and either table may come
  // first, so both are kept until the walk is over.
  AlgorithmList algorithms = {nullptr, 0};
  const uint8_t *final_events = nullptr;
};

void report_table(const char *guid, const uint8_t *t, TableFindings *findings) {
  if (text_equal(guid, "e03fc20a-85dc-406e-b90e-4ab502371d95")) return report_display(t);
  if (text_equal(guid, "5568e427-68fc-4f3d-ac74-ca555231cc68")) return report_initrd(t);
  if (text_equal(guid, "b7799cb0-eca2-4943-9667-1fae07b747fa")) {
    findings->algorithms = report_event_log(t);
    return;
  }
  if (text_equal(guid, "1e2ed096-30e2-4254-bd89-863bbef82325")) findings->final_events = t;
  if (text_equal(guid, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")) {
    out_line_start("seed");
    field("len", le32(t));
    out_line_end();
  } else if (text_equal(guid, "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2")) {
    out_line_start("memres hex=");
    out_bytes_hex(t, 16);
    out_line_end();
  } else if (text_equal(guid, "eb66918a-7eef-402a-842e-931d21c38ae9")) {
    out_line_start("rtprops");
    field("version", le32(t) & 0xffff);
    field("supported", le32(t + 4));
    out_line_end();
  } else if (text_equal(guid, "800f683f-d08b-423a-a293-965c3c6fe2b4")) {
    out_line_start("mmaptable");
    field("size", le64(t));
    field("descsize", le64(t + 8));
    field("descver", le32(t + 16));
    field("cap", le64(t + 32));
    out_str(" descs=");
    out_hex(reinterpret_cast<uint64_t>(t + 40));
    out_line_end();
  }
}

}  // namespace

void report_tables(const FdtView &view, const MemoryMapView &map) {
  FdtProperty p;
  if (!fdt_find_property(view, "/chosen", "tarpo,uefi-system-table", &p) || p.length != 8) {
    out_line_start("systab none");
    out_line_end();
    return;
  }
  const uint8_t *st = reinterpret_cast<const uint8_t *>(be64(p.value));
  // In the 64-bit system table the entry count is at 104 and the pointer to the configuration
  // table at 112. "cfg" prints that pointer as stored, before translation.
  uint64_t entries = le64(st + 104), configuration = le64(st + 112);
  out_line_start("systab addr=");
  out_hex(reinterpret_cast<uint64_t>(st));
  out_str(le64(st) == SYSTEM_TABLE_SIGNATURE ? " signature=ok" : " signature=bad");
  field("entries", entries);
  out_str(" cfg=");
  out_hex(configuration);
  out_line_end();
  // With a wrong signature the count and pointer mean nothing, so the walk is not started.
  if (le64(st) != SYSTEM_TABLE_SIGNATURE) return;
  const uint8_t *table = reinterpret_cast<const uint8_t *>(map_to_physical(map, configuration));
  TableFindings findings;
  // The cap of 64 bounds the walk whatever count the system table gives.
  for (uint64_t i = 0; i < entries && i < 64; i++) {
    const uint8_t *entry = table + i * ENTRY_SIZE;
    char guid[40];
    guid_text(entry, guid);
    // The pointer inside an entry may also have been moved to the virtual map, so it is translated
    // separately from the array's own address.
    uint64_t address = map_to_physical(map, le64(entry + 16));
    out_line_start("table ");
    out_str(guid);
    out_str(" addr=");
    out_hex(address);
    out_line_end();
    if (address) report_table(guid, reinterpret_cast<const uint8_t *>(address), &findings);
  }
  // pairs stays null when no agile log was walked, and then the final events are left out.
  if (findings.final_events && findings.algorithms.pairs)
    report_final_events(findings.final_events, findings.algorithms);
}

}  // namespace zimg::zk
