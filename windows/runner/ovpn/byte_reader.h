// Big-endian reading of untrusted bytes: every read checks what is left first and fails as a
// value, so parsers never index past their input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivovpn::ovpn {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> Rest() const { return bytes_; }

  bool ReadU8(uint8_t& value) { return ReadBigEndian(1, value); }
  bool ReadU16(uint16_t& value) { return ReadBigEndian(2, value); }
  bool ReadU24(uint32_t& value) { return ReadBigEndian(3, value); }
  bool ReadU32(uint32_t& value) { return ReadBigEndian(4, value); }

  // A view of the next `size` bytes; fails without moving when fewer are left.
  bool ReadBytes(size_t size, std::span<const uint8_t>& out) {
    if (size > bytes_.size()) return false;
    out = bytes_.first(size);
    bytes_ = bytes_.subspan(size);
    return true;
  }

 private:
  template <typename T>
  bool ReadBigEndian(size_t size, T& value) {
    if (size > bytes_.size()) return false;
    T result = 0;
    for (size_t i = 0; i < size; ++i) result = static_cast<T>(result << 8 | bytes_[i]);
    value = result;
    bytes_ = bytes_.subspan(size);
    return true;
  }

  std::span<const uint8_t> bytes_;
};

}  // namespace kivovpn::ovpn
