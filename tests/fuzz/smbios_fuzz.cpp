// The string walk of an SMBIOS structure, over structures built from arbitrary bytes: any
// formatted length from the bare header up, any formatted contents, any number of strings of
// any bytes but NUL, and any string number. The structure sits in a heap block of exactly its
// bytes (formatted part, strings, the closing NUL), so a walk past the set's end is caught.
//
// The generator knows where each string begins, so it can tell which pointer the walk must
// give: the first string for numbers 0 and 1, the string of that number while there is one,
// the empty string that ends the set for one past the last, and none further on.
//
// One input in eight is also handed, as the first processor record, to the platform check,
// which must read nothing past the record and warn exactly when it keeps the virtual map.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/options.h"
#include "boot/platform_check.h"
#include "tests/fakefw/fake_options.h"
#include "tests/fakefw/fake_smbios.h"
#include "tests/fakefw/fakefw.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "broken: %s\n", what);
    abort();
  }
}

// The record, in a block of exactly its bytes, as the firmware's first processor record.
void decide_on(std::vector<uint8_t> record) {
  record[0] = 4;
  fakefw::reset_loader_options();
  fakefw::FirmwareOptions options;
  options.regions = {{zimg::EfiConventionalMemory, 16}};
  fakefw::FakeFirmware fw(options);
  fw.install_as_current_table();
  fakefw::FakeSmbios smbios(fw);
  smbios.add(std::vector<uint8_t>(record.begin(), record.end()));
  check(zimg::platform_decide_virtual_map() == zimg::EFI_SUCCESS, "the check never fails");
  bool warned = fw.conout_text().find("Working around broken SetVirtualAddressMap") != std::string::npos;
  check(warned == (zimg::virtual_map_off == 0), "a warning exactly when the virtual map stays");
  fakefw::reset_loader_options();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  FuzzedDataProvider in(data, size);
  uint8_t number = in.ConsumeIntegral<uint8_t>();
  uint8_t length = in.ConsumeIntegralInRange<uint8_t>(4, 255);
  size_t where = in.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(length);
  bytes.resize(length, 0);
  bytes[1] = length;

  // The string set: every string without NUL bytes; an empty set is a lone NUL, then the
  // closing NUL (two NULs in all, as a structure without strings ends).
  std::vector<size_t> starts;
  size_t strings = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < strings; ++i) {
    std::string s = in.ConsumeRandomLengthString(40);
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    if (s.empty()) s = "x";  // an empty string would end the set here
    starts.push_back(bytes.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  size_t end_of_set = bytes.size();
  if (strings == 0) bytes.push_back(0);
  bytes.push_back(0);

  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
  memcpy(block.get(), bytes.data(), bytes.size());
  // The number is read through the field that holds it, inside the formatted part.
  size_t field = length > 4 ? 4 + where % (length - 4) : 0;
  uint8_t outside = number;
  const uint8_t *number_at = &outside;
  if (field) {
    block[field] = number;
    number_at = block.get() + field;
  }

  const auto *record = reinterpret_cast<const zimg::EFI_SMBIOS_TABLE_HEADER *>(block.get());
  const char *got = zimg::smbios_pick_string(record, number_at);
  const char *base = reinterpret_cast<const char *>(block.get());
  const char *expected;
  if (number < 2) {
    expected = base + length;
  } else if (number <= strings) {
    expected = base + starts[number - 1];
  } else if (number == strings + 1 && strings != 0) {
    expected = base + end_of_set;
  } else {
    expected = nullptr;
  }
  check(got == expected, "the string of that number, the set's end, or none");
  check(zimg::smbios_pick_string(nullptr, number_at) == nullptr, "no structure, no string");
  if ((where & 7) == 0) decide_on(std::vector<uint8_t>(block.get(), block.get() + bytes.size()));
  return 0;
}
