// Console output and the levelled log.
#pragma once

#include "firmware/efi.h"

namespace zimg {

// A message text starts with SOH and its level digit; the visible text follows.
#define SEVERITY_ERROR "\x01" "3"
#define SEVERITY_WARNING "\x01" "4"
#define SEVERITY_INFO "\x01" "6"
#define SEVERITY_CONTINUATION "\x01" "c"

constexpr int32_t THRESHOLD_DEFAULT = 5;
constexpr int32_t THRESHOLD_QUIET = 3;
constexpr int32_t THRESHOLD_DEBUG = 10;

// A levelled message is shown only when its level is below this.
extern int32_t log_threshold;

EFI_STATUS conout_write_utf16(const CHAR16 *s);
void conout_write_utf8(const char *s);
int log_emit(const char *fmt, ...);

}  // namespace zimg
