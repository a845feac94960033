// Bounded random-access reading of outside bytes: a held file, or a buffer in tests and fuzzers.
// Parsers of files read through this so that every read is checked against the known size.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace kivovpn::platform {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The number of bytes the source holds (fixed for the source's lifetime).
  virtual uint64_t Size() const = 0;
  // Reads exactly out.size() bytes at offset; false when the range leaves the source or the read
  // fails (then the thread's last error says why).
  virtual bool ReadAt(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// A source over bytes in memory; the bytes must outlive it.
class SpanByteSource final : public ByteSource {
 public:
  explicit SpanByteSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace kivovpn::platform
