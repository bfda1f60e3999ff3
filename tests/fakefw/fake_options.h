// Puts every LoaderOptions global back to its value at load, so a test that runs the option
// parser (or sets an option by hand) leaves nothing behind for the next one.
#pragma once

#include "boot/options.h"
#include "firmware/console.h"
#include "tables/gfx_request.h"

namespace fakefw {

inline void reset_loader_options() {
  zimg::kaslr_off = 0;
  zimg::soft_reserve_ignored = 0;
  zimg::initrd_off = 0;
  zimg::mem_encrypt_request = 0;
  zimg::chunking_off = 0;
  zimg::virtual_map_off = 0;
  zimg::pci_quiesce_wanted = 0;
  zimg::log_threshold = zimg::THRESHOLD_DEFAULT;
  zimg::gfx_request = {};
}

// For a test fixture: the options are at their load values before and after each test.
struct LoaderOptionsGuard {
  LoaderOptionsGuard() { reset_loader_options(); }
  ~LoaderOptionsGuard() { reset_loader_options(); }
  LoaderOptionsGuard(const LoaderOptionsGuard &) = delete;
  LoaderOptionsGuard &operator=(const LoaderOptionsGuard &) = delete;
};

}  // namespace fakefw
