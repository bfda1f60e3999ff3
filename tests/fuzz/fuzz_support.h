// What the parser fuzz targets share: a broken property stops the run with its name, texts
// sit in heap blocks of exactly their size (so a read past the end is caught), and one fake
// firmware serves the whole run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/fakefw/fakefw.h"

namespace fuzz {

inline void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// size bytes and a NUL behind them.
inline std::unique_ptr<char[]> exact_copy(const void *data, size_t size) {
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  return text;
}

// Made once and kept for the run: a firmware per input would cost more than the parse.
inline fakefw::FakeFirmware &firmware() {
  static fakefw::FakeFirmware *fw = [] {
    fakefw::FirmwareOptions options;
    options.regions = {{zimg::EfiConventionalMemory, 64}};
    auto *f = new fakefw::FakeFirmware(options);
    f->install_as_current_table();
    return f;
  }();
  fw->clear_calls();  // each input starts a fresh count, and the record of calls stays small
  return *fw;
}

}  // namespace fuzz
