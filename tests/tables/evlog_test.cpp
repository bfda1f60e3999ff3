// The event-log table: which protocol and format the log is taken from, how far the copy
// reaches (the last entry sized by its own format), the final-events length, and the record's
// bytes and memory.
#include "tables/evlog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware/firmware.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_tcg.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;
using fakefw::EventLogAnswer;
using fakefw::FakeCcMeasurement;
using fakefw::FakeFirmware;
using fakefw::FakeTcg2;

using Bytes = std::vector<uint8_t>;

// Log fields are little-endian, so the low byte goes first whatever the host's own order is.
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

constexpr uint16_t SHA1 = 0x0004, SHA256 = 0x000b;

// A format-1 entry: PCR, type, 20-byte digest, size, data.
Bytes pcr_event(uint32_t pcr, uint32_t type, size_t data_size, uint8_t digest_byte = 0) {
  // The fixed part is 4 + 4 + 20 + 4 = 32 bytes: the digest starts at 8, EventSize at 28 and the
  // data at 32. Tests further down patch entries at these offsets.
  Bytes b;
  put32(b, pcr);
  put32(b, type);
  b.insert(b.end(), 20, digest_byte);
  put32(b, static_cast<uint32_t>(data_size));
  b.insert(b.end(), data_size, 0xd1);
  return b;
}

struct Algorithm {
  uint16_t id, size;
};
// The order and sizes here shape the header and the later entries alike. A row that needs a
// mismatch passes its own list to one of the two builders.
const std::vector<Algorithm> BANKS = {{SHA1, 20}, {SHA256, 32}};

// The crypto-agile log's first entry, a format-1 entry describing the digests of the rest.
Bytes spec_id_event(const std::vector<Algorithm> &algorithms = BANKS) {
  // Sixteen bytes are taken from a text of fifteen characters, so the closing NUL goes in as part
  // of the signature.
  Bytes data(reinterpret_cast<const uint8_t *>("Spec ID Event03"),
             reinterpret_cast<const uint8_t *>("Spec ID Event03") + 16);
  put32(data, 0);           // platform class
  data.insert(data.end(), {0, 2, 0, 2});  // version minor, major, errata, uintn size
  // The count sits 24 bytes into the data and the list of banks at 28, four bytes for each bank.
  // With two banks the data is 37 bytes long and the whole entry 69.
  put32(data, static_cast<uint32_t>(algorithms.size()));
  for (const Algorithm &a : algorithms) put16(data, a.id), put16(data, a.size);
  data.push_back(0);  // no vendor information
  Bytes b = pcr_event(0, 3, 0);
  // Cuts off the zero EventSize that pcr_event wrote, so that the real size can take its place at
  // offset 28.
  b.resize(28);
  put32(b, static_cast<uint32_t>(data.size()));
  append(b, data);
  return b;
}

// A crypto-agile entry with one digest per listed algorithm.
Bytes event2(uint32_t type, size_t data_size, const std::vector<Algorithm> &digests = BANKS) {
  Bytes b;
  put32(b, 9);
  put32(b, type);
  // The digest count lies at offset 8 and the digests start at 12. With the two default banks an
  // entry takes 12 + 22 + 34 + 4 = 72 bytes plus its data, so event2(7, 4) is 76 bytes long.
  put32(b, static_cast<uint32_t>(digests.size()));
  for (const Algorithm &a : digests) {
    put16(b, a.id);
    b.insert(b.end(), a.size, 0xab);
  }
  put32(b, static_cast<uint32_t>(data_size));
  b.insert(b.end(), data_size, 0xe5);
  return b;
}

// The count is given apart from the events, so a table can claim more or fewer than it holds. It
// is a 64-bit field at offset 8, and the events start at 16.
Bytes final_table(uint64_t count, const std::vector<Bytes> &events) {
  Bytes b;
  put32(b, 1), put32(b, 0);
  put32(b, static_cast<uint32_t>(count)), put32(b, static_cast<uint32_t>(count >> 32));
  for (const Bytes &e : events) append(b, e);
  return b;
}

// A log laid out entry after entry; remembers where its last entry starts.
struct Log {
  Bytes bytes;
  // This is an offset and not a pointer, because the buffer may move each time an entry is
  // appended.
  size_t last = 0;
  Log(std::initializer_list<Bytes> entries) {
    for (const Bytes &e : entries) last = bytes.size(), append(bytes, e);
  }
  // The answer holds raw addresses into bytes, so the Log has to stay alive and unchanged for as
  // long as the firmware may hand them out.
  EventLogAnswer answer() const {
    return {EFI_SUCCESS, reinterpret_cast<uint64_t>(bytes.data()),
            reinterpret_cast<uint64_t>(bytes.data() + last), 0};
  }
};

struct Record {
  uint32_t log_length, final_events_length;
  uint8_t format;
  Bytes data;
  uint64_t pool_size;
};

struct Rig {
  Rig() { fw.install_as_current_table(); }
  // Publishes the log and returns a copy of the record, or nullopt when no table was installed.
  // Both ways check memory: without a table nothing may stay allocated, with one only the record
  // may, in memory that the kernel can reclaim after reading it.
  std::optional<Record> run() {
    evlog_publish_table();
    auto *t = static_cast<const uint8_t *>(fw.table(TARPO_EFI_MEASURE_LOG_TABLE_GUID));
    if (!t) {
      EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
      return std::nullopt;
    }
    auto left = fw.outstanding();
    EXPECT_EQ(left.size(), 1u) << fw.describe_outstanding();
    EXPECT_EQ(left[0].address, reinterpret_cast<uint64_t>(t));
    EXPECT_EQ(left[0].type, EfiACPIReclaimMemory);
    Record r;
    std::memcpy(&r.log_length, t, 4);
    std::memcpy(&r.final_events_length, t + 4, 4);
    r.format = t[8];
    r.pool_size = left[0].size;
    // The log starts at byte 9, but the record takes 12 bytes besides the log, so three bytes
    // follow the log. They must be zero, which the loop below checks.
    EXPECT_EQ(r.pool_size, r.log_length + 12u);
    r.data.assign(t + 9, t + 9 + r.log_length);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t[9 + r.log_length + i], 0) << "tail byte " << i;
    return r;
  }
  // The tests of this file have no fixture, so the guard lives here. Declared before the firmware,
  // it is also destroyed after it.
  fakefw::LoaderOptionsGuard options;
  FakeFirmware fw;
};

Bytes prefix(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// ---- where the log comes from ---------------------------------------------------------------

TEST(EvlogPublishTable, TakesTheCryptoAgileLogWithTheMatchingFinalEvents) {
  Log log{spec_id_event(), event2(5, 10), event2(6, 3)};
  // The two tables add up to different lengths, 76 bytes here and 76 + 73 = 149 in the other. Both
  // are installed in each case, so the length in the record shows which one was read.
  Bytes tcg_final = final_table(1, {event2(7, 4)});
  Bytes cc_final = final_table(2, {event2(7, 4), event2(8, 1)});
  struct Case {
    const char *name;
    bool cc;
    uint32_t final_length;
  } cases[] = {
      {"TCG2", false, static_cast<uint32_t>(event2(7, 4).size())},
      {"confidential computing", true, static_cast<uint32_t>(event2(7, 4).size() + event2(8, 1).size())},
  };
  for (const Case &c : cases) {
    Rig r;
    r.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg_final.data());
    r.fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, cc_final.data());
    // Only one of the two protocols may exist in a case, so each fake is built on demand. Both are
    // declared after the rig and so go away before its firmware does.
    std::optional<FakeTcg2> tcg2;
    std::optional<FakeCcMeasurement> cc;
    if (c.cc)
      cc.emplace(r.fw), cc->set_event_log(2, log.answer());
    else
      tcg2.emplace(r.fw), tcg2->set_event_log(2, log.answer());
    auto rec = r.run();
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->format, 2) << c.name;
    EXPECT_EQ(rec->data, log.bytes) << c.name;
    EXPECT_EQ(rec->final_events_length, c.final_length) << c.name;
    EXPECT_EQ(r.fw.conout_text(), "") << c.name;
  }
}

TEST(EvlogPublishTable, FallsBackToTheTcg12LogOnlyOnTcg2) {
  Log v1{pcr_event(0, 8, 5), pcr_event(4, 1, 40), pcr_event(7, 2, 9)};
  // The call succeeds but gives no address. That has to count as having no log, unlike a log with
  // an address and no last entry, which is published empty.
  EventLogAnswer no_log = {EFI_SUCCESS, 0, 0, 0};
  EventLogAnswer failing = {EFI_DEVICE_ERROR, 0, 0, 0};
  Bytes tcg_final = final_table(1, {event2(7, 4)});
  struct Case {
    const char *name;
    std::optional<EventLogAnswer> agile;  // nullopt: the format is not offered
    std::optional<EventLogAnswer> old;
    bool published;
  } cases[] = {
      {"no crypto-agile format", std::nullopt, v1.answer(), true},
      {"crypto-agile log without location", no_log, v1.answer(), true},
      {"crypto-agile fails", failing, v1.answer(), true},
      {"both fail", failing, failing, false},
      {"TCG 1.2 log without location", std::nullopt, no_log, false},
  };
  for (const Case &c : cases) {
    Rig r;
    r.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg_final.data());
    FakeTcg2 tcg2(r.fw);
    if (c.agile) tcg2.set_event_log(2, *c.agile);
    if (c.old) tcg2.set_event_log(1, *c.old);
    auto rec = r.run();
    // The newer format is asked for first in each row, and the older one follows whether the first
    // was not offered, failed or came without a location.
    EXPECT_EQ(tcg2.log_requests(), (std::vector<uint32_t>{2, 1})) << c.name;
    ASSERT_EQ(rec.has_value(), c.published) << c.name;
    if (rec) {
      EXPECT_EQ(rec->format, 1) << c.name;
      EXPECT_EQ(rec->data, v1.bytes) << c.name << ": the last entry is 32 + its EventSize";
      EXPECT_EQ(rec->final_events_length, 0u) << c.name << ": no final events in format 1";
    }
    EXPECT_EQ(r.fw.conout_text(), "") << c.name;
  }
}

TEST(EvlogPublishTable, NothingWithoutALog) {
  {
    Rig r;
    EXPECT_FALSE(r.run());
    EXPECT_EQ(r.fw.conout_text(), "");
  }
  {
    Rig r;  // the confidential-computing log has no older format to fall back to
    FakeCcMeasurement cc(r.fw);
    cc.set_event_log(2, {EFI_DEVICE_ERROR, 0, 0, 0});
    cc.set_event_log(1, Log{pcr_event(0, 8, 5)}.answer());
    EXPECT_FALSE(r.run());
    EXPECT_EQ(cc.log_requests(), std::vector<uint32_t>{2});
  }
  {
    Rig r;  // TCG2 takes precedence even when its log is missing
    FakeTcg2 tcg2(r.fw);
    FakeCcMeasurement cc(r.fw);
    Log log{spec_id_event(), event2(5, 1)};
    cc.set_event_log(2, log.answer());
    EXPECT_FALSE(r.run());
    // The protocol is chosen by its presence and not by whether it has a log, so the second one is
    // not even asked.
    EXPECT_TRUE(cc.log_requests().empty());
  }
}

TEST(EvlogPublishTable, ATcg2ProtocolWithoutInterfaceCountsAsAbsent) {
  Rig r;
  // Here the protocol is registered with a null interface. Unlike a TCG2 protocol that merely
  // lacks a log, this one does not block the search for the other protocol.
  r.fw.install_protocol(r.fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, nullptr);
  FakeCcMeasurement cc(r.fw);
  Log log{spec_id_event(), event2(5, 1)};
  cc.set_event_log(2, log.answer());
  auto rec = r.run();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->data, log.bytes);
}

// ---- how much is copied ---------------------------------------------------------------------

TEST(EvlogPublishTable, AnUnsizableLastEntryIsLeftOut) {
  Bytes bad_signature = spec_id_event();
  // The entry's data starts at 32, so this turns "Spec" into "SpeX".
  bad_signature[32 + 3] = 'X';
  Bytes bad_pcr = spec_id_event();
  bad_pcr[0] = 1;
  Bytes bad_digest = spec_id_event();
  // The digest fills bytes 8 to 27. Its last byte is set here and its first one below, so a check
  // that misses either end is caught.
  bad_digest[8 + 19] = 1;
  Bytes bad_first_digest_byte = spec_id_event();
  bad_first_digest_byte[8] = 1;
  Bytes unterminated = spec_id_event();  // the signature's NUL belongs to it
  unterminated[32 + 15] = '!';
  Bytes no_algorithms = spec_id_event({});
  Bytes short_list = spec_id_event();  // EventSize leaves room for one of its two banks
  // The 24 bytes before the count, the count itself and one bank make 32, while the count still
  // says two.
  short_list[28] = 24 + 4 + 4;
  Bytes miscounted = event2(5, 10);
  miscounted[8] = 1;  // both digests present, but the count says one
  Bytes final = final_table(1, {event2(7, 4)});
  struct Case {
    const char *name;
    Bytes header, last;
    // The final events are sized by the same header. A broken header therefore brings their length
    // to 0, while a sound header with an odd last entry still gives 76.
    bool final_counted;
  } cases[] = {
      {"wrong signature", bad_signature, event2(5, 10), false},
      {"PCR not 0", bad_pcr, event2(5, 10), false},
      {"digest not zero", bad_digest, event2(5, 10), false},
      {"first digest byte not zero", bad_first_digest_byte, event2(5, 10), false},
      {"signature without its NUL", unterminated, event2(5, 10), false},
      {"no algorithms", no_algorithms, event2(5, 10), false},
      {"list longer than the event", short_list, event2(5, 10), false},
      {"unlisted algorithm", spec_id_event(), event2(5, 10, {{SHA1, 20}, {0x0c, 48}}), true},
      {"fewer digests than banks", spec_id_event(), event2(5, 10, {{SHA256, 32}}), true},
      {"digest count not the bank count", spec_id_event(), miscounted, true},
      {"type and size both 0", spec_id_event(), event2(0, 0), true},
  };
  for (const Case &c : cases) {
    Rig r;
    r.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final.data());
    // The middle entry is expected in the copy even under a broken header: the copy reaches up to
    // the last entry's address, and only the last entry has to be sized.
    Log log{c.header, event2(4, 7), c.last};
    FakeTcg2 tcg2(r.fw);
    tcg2.set_event_log(2, log.answer());
    auto rec = r.run();
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->data, prefix(log.bytes, log.last)) << c.name;
    EXPECT_EQ(rec->final_events_length, c.final_counted ? event2(7, 4).size() : 0u) << c.name;
  }
}

TEST(EvlogPublishTable, AnEmptyLogStillCarriesTheFinalEventsLength) {
  Rig r;
  Log log{spec_id_event(), event2(5, 2)};
  Bytes final = final_table(1, {event2(7, 4)});
  r.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final.data());
  FakeTcg2 tcg2(r.fw);
  EventLogAnswer a = log.answer();
  // A log with an address but no last entry is empty. Its first entry is still read as the header
  // that sizes the final events, so their length is 76 although no log bytes are copied, and the
  // truncated mark does not stop the publication.
  a.last_entry = 0;
  a.truncated = 1;
  tcg2.set_event_log(2, a);
  auto rec = r.run();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pool_size, 12u);
  EXPECT_EQ(rec->log_length, 0u);
  EXPECT_EQ(rec->final_events_length, event2(7, 4).size());
}

// ---- the final events ---------------------------------------------------------------------

TEST(EvlogFinalEventsLength, CountsSizedEventsUpToTheFirstUnsizable) {
  Bytes header = spec_id_event();
  Bytes a = event2(7, 4), b = event2(8, 100), empty = event2(0, 0);
  // Its EventSize claims all but one byte of 4 GiB beyond the event: only a 32-bit wrap makes
  // the event one byte long.
  Bytes wrapping = event2(9, 0);
  // The event is 72 bytes long without data, so the claimed size is 0xffffffb9. Their sum is
  // 0x100000001, which is 1 in 32 bits.
  uint32_t claimed = static_cast<uint32_t>(0x100000001ull - wrapping.size());
  for (int i = 0; i < 4; ++i) wrapping[wrapping.size() - 4 + i] = static_cast<uint8_t>(claimed >> (8 * i));
  struct Case {
    const char *name;
    // Only the low half counts, read as a signed number: 0x80000001 is negative and gives no
    // events, while 0x100000001 gives one.
    uint64_t count;
    // Rows that stop early put a sound event behind the bad one, so skipping the bad one instead
    // of stopping would make the length too large.
    std::vector<Bytes> events;
    size_t expected;
  } cases[] = {
      {"no events", 0, {a}, 0},
      {"all counted", 2, {a, b}, a.size() + b.size()},
      {"count bounds the walk", 1, {a, b}, a.size()},
      {"stops at a type-0 size-0 event", 3, {a, empty, b}, a.size()},
      {"an event without data still counts", 3, {a, event2(9, 0), b},
       a.size() + event2(9, 0).size() + b.size()},
      {"stops at an unknown algorithm", 2, {a, event2(7, 4, {{SHA1, 20}, {0x12, 32}})}, a.size()},
      {"stops at an event whose size only wraps to small", 3, {a, wrapping, b}, a.size()},
      {"negative count", 0x80000001ull, {a}, 0},
      {"only the low 32 bits count", 0x100000001ull, {a, b}, a.size()},
  };
  for (const Case &c : cases) {
    // The limit passed below is the highest address there is, so only the count and the events
    // themselves can end the walk.
    Bytes table = final_table(c.count, c.events);
    EXPECT_EQ(evlog_final_events_length(table.data(), header.data(), UINTPTR_MAX), c.expected)
        << c.name;
  }
}

TEST(EvlogEvent2Size, NeverReadsPastItsLimit) {
  Bytes header = spec_id_event();
  Bytes e = event2(7, 4);
  Bytes both = header;
  // The event must be in place before addresses are taken, since appending may move the buffer.
  // One buffer for both lets the limit fall inside either part.
  append(both, e);
  const uint8_t *event = both.data() + header.size();
  auto limit = [&](size_t end) { return reinterpret_cast<uintptr_t>(both.data() + end); };
  // The limit is the first address that may not be read, so an event that ends exactly there still
  // has its size.
  EXPECT_EQ(evlog_event2_size(event, both.data(), limit(both.size())), e.size());
  // Cut anywhere inside the digests or the size field, the event has no size.
  for (size_t cut = header.size(); cut < both.size() - 4; ++cut)
    EXPECT_EQ(evlog_event2_size(event, both.data(), limit(cut)), 0u) << cut;
  // The header is 69 bytes long and its bank count lies at 56 to 59, so this limit cuts off the
  // last byte of the count.
  EXPECT_EQ(evlog_event2_size(event, both.data(), limit(59)), 0u) << "inside the header";
}

// ---- memory ----------------------------------------------------------------------------------

TEST(EvlogPublishTable, AllocationAndInstallationFailures) {
  Log log{spec_id_event(), event2(5, 2)};
  struct Case {
    const char *service;
    const char *message;
  } cases[] = {
      {"AllocatePool", "EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
      {"InstallConfigurationTable", ""},
  };
  for (const Case &c : cases) {
    Rig r;
    FakeTcg2 tcg2(r.fw);
    tcg2.set_event_log(2, log.answer());
    r.fw.fail_call(c.service, 1, EFI_OUT_OF_RESOURCES);
    // When nothing is published, run() also checks that no allocation is left, which shows that
    // the record is freed after a refused installation.
    EXPECT_FALSE(r.run()) << c.service;
    EXPECT_EQ(r.fw.conout_text(), c.message) << c.service;
    EXPECT_TRUE(r.fw.faults().empty()) << c.service;
  }
}

TEST(EvlogPublishTable, ALastEntryBeforeTheFirstIsRefused) {
  // The firmware names a last entry 64 bytes before the first, whose EventSize makes the
  // length 2^64 - 5: one more record header must not wrap it to a tiny allocation that the
  // copy then overruns.
  Rig r;
  // The entry is 32 + 27 = 59 bytes long and starts 64 bytes before the first, so the length is 59
  // - 64 = -5. Adding the record's 12 bytes would wrap that to 7.
  Bytes memory = pcr_event(0, 0, 27);
  memory.resize(64);
  append(memory, pcr_event(4, 1, 40));
  FakeTcg2 tcg2(r.fw);
  tcg2.set_event_log(1, {EFI_SUCCESS, reinterpret_cast<uint64_t>(memory.data() + 64),
                         reinterpret_cast<uint64_t>(memory.data()), 0});
  EXPECT_FALSE(r.run());
  EXPECT_EQ(r.fw.conout_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

}  // namespace
