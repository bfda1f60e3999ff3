// The event-log sizing with arbitrary bytes: the log's first entry, a crypto-agile event and a
// final-events table all come from the input, and nothing outside it may be read (the sizing
// is given the input's end as its limit, and the input lies in a buffer of exactly its size).
//
// Input: two bytes of event offset, two bytes of final-events offset, then the bytes of the
// log; the first entry is at the start of those bytes.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tables/evlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  size_t event_at = (data[0] | (data[1] << 8)), final_at = (data[2] | (data[3] << 8));
  size_t n = size - 4;
  std::vector<uint8_t> bytes(data + 4, data + size);
  const uint8_t *log = bytes.data();
  uintptr_t limit = reinterpret_cast<uintptr_t>(log + n);
  if (event_at <= n) zimg::evlog_event2_size(log + event_at, log, limit);
  if (final_at <= n) zimg::evlog_final_events_length(log + final_at, log, limit);
  return 0;
}
