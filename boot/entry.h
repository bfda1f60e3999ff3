// The image's entry point.
#pragma once

#include "firmware/efi.h"

extern "C" zimg::EFI_STATUS zimg_entry(zimg::EFI_HANDLE image_handle,
                                       zimg::EFI_SYSTEM_TABLE *system_table);
