// Whether this machine's kernel offers TUN devices (the stand-in for the data-channel-offload
// driver): the TUN control device opens for reading and writing. Nothing is created.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

// kErrorSuccess when TUN devices can be made; kErrorFileNotFound or kErrorPathNotFound when the
// kernel has no TUN support at all; else the Win32 code of why the control device did not open.
uint32_t CheckTunSupport();

}  // namespace kivovpn::platform
