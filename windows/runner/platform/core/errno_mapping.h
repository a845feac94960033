// The one translation of the operating system's error numbers into Win32 codes.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

// Maps an errno value to the Win32 code a Windows call would have reported for the same failure.
uint32_t Win32FromErrno(int error_number);

// Win32FromErrno(errno), also stored as the thread's last error.
uint32_t SetLastErrorFromErrno();

}  // namespace kivovpn::platform
