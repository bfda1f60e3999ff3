// The 8-bit command line made from the image's UTF-16 load options.
#pragma once

#include "firmware/efi.h"

namespace zimg {

// The built-in command line: empty in this build; only its options are read, and only when
// the load options give an empty line.
extern const char BUILTIN_COMMAND_LINE[];

EFI_STATUS cmdline_fetch(EFI_LOADED_IMAGE_PROTOCOL *image, char **out);
char *cmdline_from_load_options(EFI_LOADED_IMAGE_PROTOCOL *image);

}  // namespace zimg
