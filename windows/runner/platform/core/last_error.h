// The calling thread's last Win32 error, as the native code's checks report it beside their
// boolean results.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

uint32_t GetLastError();
void SetLastError(uint32_t error);

// Keeps the thread's last error across a cleanup that may overwrite it.
class LastErrorPreserver {
 public:
  LastErrorPreserver() : saved_(GetLastError()) {}
  ~LastErrorPreserver() { SetLastError(saved_); }
  LastErrorPreserver(const LastErrorPreserver&) = delete;
  LastErrorPreserver& operator=(const LastErrorPreserver&) = delete;

 private:
  uint32_t saved_;
};

}  // namespace kivovpn::platform
