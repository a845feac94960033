// Secure random bytes from the system's preferred generator.
#pragma once

#include <cstdint>
#include <span>

namespace kivovpn::platform {

// Fills the buffer; false (last error kErrorGenFailure) when the generator fails.
bool SecureRandomBytes(std::span<uint8_t> out);

}  // namespace kivovpn::platform
