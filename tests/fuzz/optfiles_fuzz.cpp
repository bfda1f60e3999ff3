// Loading the files that arbitrary load options name, against a fake own volume, a named one
// and, at choice, a device-path-from-text protocol and one failing service. The options sit in
// a heap block of exactly their size, so a read past LoadOptionsSize is caught. Checked: every
// handle is closed; a success holds exactly the joined buffer, sized by the files opened; any
// other answer holds nothing.
//
// Input: a mode byte (bits 0-1: the option, bit 2: a text protocol, bits 3-5: the service that
// fails), a byte whose low nibble is the failing call's occurrence, then the raw options.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "firmware/optfiles.h"
#include "firmware/pages.h"
#include "tests/fakefw/fake_fs.h"
#include "tests/fakefw/fakefw.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace zimg;
using fuzz::check;
using fakefw::FakeFileSpec;

const char *const FAILING[] = {nullptr,         "File.Open",    "File.Read",
                               "File.GetInfo",  "AllocatePages", "OpenVolume",
                               "HandleProtocol", "LocateDevicePath"};
const std::u16string OPTIONS[] = {u"initrd=", u"dtb=", u"=", u"a"};

FakeFileSpec spec(size_t size, size_t chunk = 0) {
  FakeFileSpec s;
  s.data.assign(size, static_cast<uint8_t>(size));
  s.chunk = chunk;
  return s;
}

void fill(fakefw::FakeVolume &v) {
  v.add_file(u"a", spec(100));
  v.add_file(u"b", spec(70000, 4096));
  v.add_file(u"dir\\c", spec(0));
  v.add_file(u"", spec(3));
  FakeFileSpec short_file = spec(10);
  short_file.reported_size = 20;
  v.add_file(u"s", short_file);
  FakeFileSpec eager = spec(10);
  eager.over_report = true;
  v.add_file(u"o", eager);
}

uint64_t size_of_opened(const fakefw::FakeVolume &v) {
  uint64_t total = 0;
  for (const auto &name : v.opened()) {
    std::u16string n = name.substr(std::min(name.find_first_not_of(u'\\'), name.size()));
    if (n == u"a") total += 100;
    if (n == u"b") total += 70000;
    if (n.empty()) total += 3;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  fakefw::FirmwareOptions fw_options;
  fw_options.regions = {{EfiConventionalMemory, 256}};
  fakefw::FakeFirmware fw(fw_options);
  fw.install_as_current_table();
  optfiles_path_parser = nullptr;
  fakefw::FakeVolume own(fw);
  fakefw::FakeVolume named(
      fw, fakefw::dp_join({fakefw::dp_vendor_media(fakefw::guid_of("00112233-4455-6677-8899-aabbccddeeff"))}));
  fill(own);
  fill(named);
  std::unique_ptr<fakefw::FakeDevicePathText> parser;
  if (data[0] & 4) parser = std::make_unique<fakefw::FakeDevicePathText>(fw);
  if (const char *service = FAILING[(data[0] >> 3) & 7])
    fw.fail_call(service, 1 + (data[1] & 15), EFI_DEVICE_ERROR);
  fw.loaded_image()->DeviceHandle = own.handle();

  size_t raw_size = size - 2;
  std::unique_ptr<uint8_t[]> raw(raw_size ? new uint8_t[raw_size] : nullptr);
  if (raw_size) memcpy(raw.get(), data + 2, raw_size);
  fw.loaded_image()->LoadOptions = raw.get();
  fw.loaded_image()->LoadOptionsSize = static_cast<uint32_t>(raw_size);

  const std::u16string &option = OPTIONS[data[0] & 3];
  int32_t option_length = static_cast<int32_t>(option.size() * 2) - ((data[0] & 3) == 3 ? 1 : 0);
  uint64_t base = 0, joined = 0;
  EFI_STATUS status = optfiles_load(fw.loaded_image(), option.data(), option_length, ~0ull, ~0ull,
                                    &base, &joined);

  check(own.open_handles() == 0 && named.open_handles() == 0, "every handle is closed");
  auto held = fw.outstanding();
  if (status == EFI_SUCCESS) {
    check(joined != 0, "a success joined something");
    check(joined == size_of_opened(own) + size_of_opened(named), "the files opened are joined");
    check(held.size() == 1 && held[0].address == base &&
              held[0].size == granule_round_up(joined),
          "only the joined buffer is held");
    pages_release(joined, base);
  } else if (status == EFI_NOT_READY) {
    check(base == 0 && joined == 0 && held.empty(), "nothing joined holds nothing");
  } else {
    check(held.empty(), "a failure holds nothing");
  }
  fw.loaded_image()->LoadOptions = nullptr;
  fw.loaded_image()->LoadOptionsSize = 0;
  optfiles_path_parser = nullptr;
  return 0;
}
