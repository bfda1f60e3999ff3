// Files named by an option ("initrd=", "dtb=") in the image's raw load options.
#pragma once

#include "firmware/efi.h"

namespace zimg {

// Located at first need and kept for every later file.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *optfiles_path_parser;

// An empty hook that may replace the load options before they are searched.
void load_options_adjust_hook(void **load_options, uint32_t *load_options_size);

// option: UTF-16 text without terminator, option_length in bytes (14 for "initrd=").
EFI_STATUS optfiles_load(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                         int32_t option_length, uint64_t soft_limit, uint64_t hard_limit,
                         uint64_t *buffer_address, uint64_t *joined_size);

}  // namespace zimg
