// Big-endian appends to an output buffer, the writing half of ByteReader, so encoders state
// the layout field by field.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kivovpn::ovpn {

template <typename Buffer>
void AppendU8(Buffer& out, uint8_t value) {
  out.push_back(value);
}

template <typename Buffer>
void AppendU16(Buffer& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

template <typename Buffer>
void AppendU24(Buffer& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

template <typename Buffer>
void AppendU32(Buffer& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

template <typename Buffer>
void AppendBytes(Buffer& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace kivovpn::ovpn
