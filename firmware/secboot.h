// Whether UEFI Secure Boot is in force.
#pragma once

#include <stdint.h>

namespace zimg {

constexpr int32_t SECBOOT_STATE_UNKNOWN = 1;
constexpr int32_t SECBOOT_STATE_DISABLED = 2;
constexpr int32_t SECBOOT_STATE_ENABLED = 3;

int32_t secboot_query_state();

}  // namespace zimg
