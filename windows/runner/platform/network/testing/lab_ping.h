// One ICMP echo round trip for the test lab: proves that a tunnel carries packets, from inside the
// namespace the calling thread (or child) is in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kivovpn::platform {

// Sends an echo request to the IPv4 or IPv6 address over a raw socket (needs root) and waits for
// the matching reply, resending once a second. kErrorSuccess on a reply; kErrorTimeout when none
// came within the time; the Win32 code of a failing step otherwise.
uint32_t LabPing(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace kivovpn::platform
