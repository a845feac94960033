// The translation of libnl's error numbers into Win32 codes, for the rtnetlink code.
// libnl has already folded the kernel's errno into its own small set by then.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

// `result` is a libnl return value: 0 or a negative NLE_ number.
uint32_t Win32FromNetlink(int result);

}  // namespace kivovpn::platform
