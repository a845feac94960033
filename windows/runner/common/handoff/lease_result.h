// The optional out code of the lease routines, which is also the thread's last error.
#pragma once

#include <cstdint>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn_handoff {

inline bool LeaseFail(uint32_t* code, uint32_t error) {
  if (code != nullptr) *code = error;
  kivovpn::platform::SetLastError(error);
  return false;
}

inline bool LeaseSucceed(uint32_t* code) {
  if (code != nullptr) *code = kivovpn::platform::kErrorSuccess;
  return true;
}

}  // namespace kivovpn_handoff
