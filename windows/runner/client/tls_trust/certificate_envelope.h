// The outer shape of a DER certificate as it arrives from the application module: one SEQUENCE
// whose definite length covers exactly the rest of the bytes, checked before any decoder sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivovpn::client {

inline constexpr size_t kMaxCertificateBytes = 65'536;

// 2 to 65536 bytes; tag 0x30; a short length, or 1 to 4 length bytes without a leading zero for a
// length of at least 128; the length equal to the bytes after the header.
bool IsCertificateEnvelope(std::span<const uint8_t> der);

}  // namespace kivovpn::client
