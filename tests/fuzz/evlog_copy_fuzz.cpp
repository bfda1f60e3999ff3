// The kernel's copy of the measurement log, over logs and final-events tables built from
// arbitrary bytes: algorithm lists with repeats and odd sizes, events whose digests name
// unknown algorithms or come in the wrong number, damaged Spec ID events, a last-entry address
// anywhere in the log, and a failing allocation or installation. Every structure is laid out
// in a heap block of exactly the bytes it declares, so a read past what the firmware gave is
// caught by the address sanitizer.
//
// The generator knows the size of every event it wrote (or that it has none), so it can tell
// the length the copy must have and how many final-event bytes must be counted. Checked: a
// table is installed exactly when the firmware offered a log and the pool let it, its record
// holds those lengths, the format and the log's bytes followed by three zeros, and nothing
// else stays allocated.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tables/evlog.h"
#include "tests/fakefw/fake_tcg.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace zimg;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "broken: %s\n", what);
    abort();
  }
}

void put_u16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Algorithm {
  uint16_t id;
  uint16_t size;
};

// The log being built, with what the generator knows about each event.
struct Log {
  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;   // offset of every event, the header first
  std::vector<uint32_t> sizes;  // its crypto-agile size, 0 where it has none
  std::vector<Algorithm> algorithms;
  bool header_valid = false;
};

// The first entry: a TCG_PCR_EVENT that, unless damaged, is a valid Spec ID event.
void write_header(FuzzedDataProvider &in, Log &log) {
  uint8_t damage = in.ConsumeIntegral<uint8_t>();
  bool damaged = (damage & 0x0f) == 0 && (damage & 0xf0) != 0;  // about one in sixteen
  size_t count = in.ConsumeIntegralInRange<size_t>(0, 5);
  for (size_t i = 0; i < count; ++i)
    log.algorithms.push_back({in.ConsumeIntegralInRange<uint16_t>(0, 5),
                              in.ConsumeIntegralInRange<uint16_t>(0, 70)});
  std::vector<uint8_t> &b = log.bytes;
  put_u32(b, damaged && (damage & 0x10) ? 1 : 0);  // PCRIndex
  put_u32(b, damaged && (damage & 0x20) ? 4 : 3);  // EventType EV_NO_ACTION
  for (int i = 0; i < 20; ++i) b.push_back(damaged && (damage & 0x40) && i == 7 ? 1 : 0);
  put_u32(b, static_cast<uint32_t>(28 + 4 * count + 1));  // EventSize
  const char signature[16] = "Spec ID Event03";
  for (int i = 0; i < 16; ++i)
    b.push_back(damaged && (damage & 0x80) && i == 3 ? 'X' : static_cast<uint8_t>(signature[i]));
  put_u32(b, 0);                 // platform class
  put_u32(b, 0x00020002);        // version fields and uintnSize
  put_u32(b, static_cast<uint32_t>(count));
  for (const Algorithm &a : log.algorithms) put_u16(b, a.id), put_u16(b, a.size);
  b.push_back(0);  // vendor info size
  log.starts.push_back(0);
  log.sizes.push_back(0);  // its digest count field is zero: no crypto-agile size
  log.header_valid = !damaged && count != 0;
}

// The digest size of the first listed algorithm with this identifier, or -1.
int listed_size(const Log &log, uint16_t id) {
  for (const Algorithm &a : log.algorithms)
    if (a.id == id) return a.size;
  return -1;
}

// One TCG_PCR_EVENT2, appended to `b`; returns its size, 0 when it has none.
uint32_t write_event2(FuzzedDataProvider &in, const Log &log, std::vector<uint8_t> &b) {
  uint8_t shape = in.ConsumeIntegral<uint8_t>();
  uint32_t digests = static_cast<uint32_t>(log.algorithms.size());
  if ((shape & 0x07) == 0) digests += 1 + (shape >> 6);  // the wrong number of digests
  size_t start = b.size();
  put_u32(b, in.ConsumeIntegralInRange<uint32_t>(0, 24));
  uint32_t type = (shape & 0x18) == 0 ? 0 : in.ConsumeIntegral<uint32_t>();
  put_u32(b, type);
  put_u32(b, digests);
  bool sized = log.header_valid && digests == log.algorithms.size();
  for (uint32_t i = 0; i < digests && i < 8; ++i) {
    uint16_t id = in.ConsumeIntegralInRange<uint16_t>(0, 6);
    put_u16(b, id);
    int size = listed_size(log, id);
    if (size < 0) {
      sized = false;  // nothing after an unknown algorithm can be read as this event
      break;
    }
    for (int k = 0; k < size; ++k) b.push_back(in.ConsumeIntegral<uint8_t>());
  }
  if (!sized) return 0;
  uint32_t event_size = (shape & 0x20) ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, 300);
  put_u32(b, event_size);
  for (uint32_t k = 0; k < event_size; ++k) b.push_back(in.ConsumeIntegral<uint8_t>());
  if (type == 0 && event_size == 0) return 0;
  return static_cast<uint32_t>(b.size() - start);
}

// One TCG_PCR_EVENT (the format of a TCG 1.2 log); returns its size.
uint32_t write_event1(FuzzedDataProvider &in, std::vector<uint8_t> &b) {
  size_t start = b.size();
  put_u32(b, in.ConsumeIntegralInRange<uint32_t>(0, 24));
  put_u32(b, in.ConsumeIntegral<uint32_t>());
  for (int i = 0; i < 20; ++i) b.push_back(in.ConsumeIntegral<uint8_t>());
  uint32_t event_size = in.ConsumeIntegralInRange<uint32_t>(0, 300);
  put_u32(b, event_size);
  for (uint32_t k = 0; k < event_size; ++k) b.push_back(in.ConsumeIntegral<uint8_t>());
  return static_cast<uint32_t>(b.size() - start);
}

// Final events: version, count, events, then a zero block that reads as an event with no size
// (so a count above the events written stops there, as at the end of a real table).
std::vector<uint8_t> write_final_events(FuzzedDataProvider &in, const Log &log,
                                        uint32_t *expected) {
  std::vector<uint8_t> b;
  put_u32(b, 1), put_u32(b, 0);
  uint32_t count = in.ConsumeIntegral<uint32_t>();
  put_u32(b, count), put_u32(b, in.ConsumeIntegral<uint32_t>());
  size_t events = in.ConsumeIntegralInRange<size_t>(0, 6);
  uint32_t total = 0;
  bool counting = static_cast<int32_t>(count) >= 1;
  for (size_t i = 0; i < events; ++i) {
    uint32_t size = write_event2(in, log, b);
    if (counting && i < count && size != 0) {
      total += size;
    } else {
      counting = false;
    }
    if (size == 0) break;  // an event without a size ends what can be laid out
  }
  b.resize(b.size() + 16, 0);
  *expected = log.header_valid ? total : 0;
  return b;
}

struct Config {
  bool tcg2, cc, format2_ok, format1_ok, final_table, location_zero, last_zero;
  bool fail_pool, fail_install;
};

Config read_config(FuzzedDataProvider &in) {
  uint32_t c = in.ConsumeIntegral<uint32_t>();
  uint32_t faults = (c >> 16) & 0x1f;  // one run in sixteen fails the pool, one the install
  return {(c & 1) != 0,       (c & 2) != 0,       (c & 4) == 0,     (c & 8) == 0,
          (c & 0x10) == 0,    (c & 0x1e0) == 0,   (c & 0x1e00) == 0, faults == 1,
          faults == 2};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  FuzzedDataProvider in(data, size);
  Config config = read_config(in);
  // Which format the stub will end up reading: the crypto-agile one when TCG2 answers it (or
  // always with only the confidential-computing protocol), else the TCG 1.2 one.
  bool agile = config.tcg2 ? config.format2_ok && !config.location_zero : true;
  bool offered = config.tcg2 ? (agile || config.format1_ok) : (config.cc && config.format2_ok);
  bool with_final = agile && config.final_table;

  Log log;
  if (agile) write_header(in, log);
  size_t events = in.ConsumeIntegralInRange<size_t>(agile ? 0 : 1, 8);
  for (size_t i = 0; i < events; ++i) {
    size_t start = log.bytes.size();
    uint32_t s = agile ? write_event2(in, log, log.bytes) : write_event1(in, log.bytes);
    log.starts.push_back(start);
    log.sizes.push_back(s);
    if (agile && s == 0) break;  // the rest of such an event is not laid out
  }
  size_t last = in.ConsumeIntegralInRange<size_t>(0, log.starts.size() - 1);
  uint32_t expected_final = 0;
  std::vector<uint8_t> final_bytes;
  if (with_final) final_bytes = write_final_events(in, log, &expected_final);

  std::unique_ptr<uint8_t[]> log_block(new uint8_t[log.bytes.size()]);
  memcpy(log_block.get(), log.bytes.data(), log.bytes.size());
  std::unique_ptr<uint8_t[]> final_block(new uint8_t[final_bytes.size() + 1]);
  if (!final_bytes.empty()) memcpy(final_block.get(), final_bytes.data(), final_bytes.size());

  fakefw::FirmwareOptions options;
  options.regions = {{EfiConventionalMemory, 64}};
  fakefw::FakeFirmware fw(options);
  fw.install_as_current_table();
  std::unique_ptr<fakefw::FakeTcg2> tcg2;
  std::unique_ptr<fakefw::FakeCcMeasurement> cc;
  fakefw::EventLogAnswer answer;
  answer.location = config.location_zero ? 0 : reinterpret_cast<uint64_t>(log_block.get());
  answer.last_entry = config.last_zero ? 0 : answer.location + log.starts[last];
  fakefw::EventLogAnswer refused;
  refused.status = EFI_DEVICE_ERROR;
  if (config.tcg2) {
    tcg2 = std::make_unique<fakefw::FakeTcg2>(fw);
    tcg2->set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, config.format2_ok ? answer : refused);
    tcg2->set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, config.format1_ok ? answer : refused);
  }
  if (config.cc) {
    cc = std::make_unique<fakefw::FakeCcMeasurement>(fw);
    cc->set_event_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, config.format2_ok ? answer : refused);
  }
  if (with_final)
    fw.install_table(config.tcg2 ? EFI_TCG2_FINAL_EVENTS_TABLE_GUID : EFI_CC_FINAL_EVENTS_TABLE_GUID,
                     final_block.get());
  if (config.fail_pool) fw.fail_call("AllocatePool", 0, EFI_OUT_OF_RESOURCES);
  if (config.fail_install) fw.fail_call("InstallConfigurationTable", 0, EFI_OUT_OF_RESOURCES);

  evlog_publish_table();

  bool installs = offered && answer.location != 0 && !config.fail_pool && !config.fail_install;
  auto *table = static_cast<const EventLogTable *>(fw.table(TARPO_EFI_MEASURE_LOG_TABLE_GUID));
  auto held = fw.outstanding();
  if (!installs) {
    check(table == nullptr, "no table without a log or without room for it");
    check(held.empty(), "nothing held without a table");
    return 0;
  }
  uint64_t expected_length = 0;
  if (!config.last_zero) {
    uint64_t last_size = agile ? log.sizes[last]
                               : 32 + (log.bytes[log.starts[last] + 28] |
                                       (log.bytes[log.starts[last] + 29] << 8) |
                                       (log.bytes[log.starts[last] + 30] << 16) |
                                       (static_cast<uint32_t>(log.bytes[log.starts[last] + 31]) << 24));
    expected_length = log.starts[last] + last_size;
  }
  check(table != nullptr, "a log offered is published");
  check(held.size() == 1 && held[0].pool && held[0].type == EfiACPIReclaimMemory &&
            held[0].size == expected_length + 12,
        "only the record is held, sized by the log");
  check(table->log_length == expected_length, "the log runs to the end of its last event");
  check(table->final_events_length == expected_final, "final events counted while sized");
  check(table->log_format == (agile ? 2 : 1), "the format the log came in");
  check(memcmp(table->log_data, log_block.get(), expected_length) == 0, "the log's own bytes");
  const uint8_t *tail = table->log_data + expected_length;
  check(tail[0] == 0 && tail[1] == 0 && tail[2] == 0, "three zero bytes close the record");
  return 0;
}
