// Test support: the process's limit on open descriptors lowered for a while, so that a test can
// make the kernel refuse the next descriptor the code under test asks for.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

class ScopedDescriptorLimit {
 public:
  // Lets the process open `room` more descriptors than it has open now (counted from its lowest
  // free number); ok() tells whether the limit could be set.
  explicit ScopedDescriptorLimit(uint32_t room);
  // Puts the previous limit back.
  ~ScopedDescriptorLimit();
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  uint64_t previous_ = 0;
  bool ok_ = false;
};

}  // namespace kivovpn::platform
