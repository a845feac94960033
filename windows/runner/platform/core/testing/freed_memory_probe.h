// Looks into every heap block the test program frees, before it goes back, for a byte pattern: a
// test of wiping shows that no freed block still held the secret. Linking freed_memory_probe.cc
// replaces the program's operator new and delete; only a test binary of its own may link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivovpn::platform {

// Counts freed blocks that held the pattern while it is alive (one probe at a time).
class FreedMemoryProbe {
 public:
  explicit FreedMemoryProbe(std::span<const uint8_t> pattern);
  ~FreedMemoryProbe();
  FreedMemoryProbe(const FreedMemoryProbe&) = delete;
  FreedMemoryProbe& operator=(const FreedMemoryProbe&) = delete;

  size_t blocks_with_pattern() const;

 private:
  const std::span<const uint8_t> pattern_;
};

}  // namespace kivovpn::platform
