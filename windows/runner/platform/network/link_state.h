// One interface's link state read by its index alone, for a program that only watches the
// network (the desktop client) and keeps no connection to the network stack.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

// `up`: the interface is administratively up and has a carrier, as NetworkLink's
// operationally_up reads it. kErrorNotFound for no such interface in the calling thread's
// namespace, kErrorInvalidParameter for index 0 or one beyond the kernel's range.
uint32_t ReadLinkOperationallyUp(uint32_t index, bool& up);

}  // namespace kivovpn::platform
